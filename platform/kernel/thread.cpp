// Threads and their priorities. A thread remembers the priority last set on it; the
// nice value that priority maps to is applied where Linux allows it, and never a
// realtime policy, which could starve the machine.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/no_destructor.h"
#include "kernel/handle_table.h"
#include "kernel/thread_priority.h"

namespace kernel {
namespace {

constexpr int kMinPriority = 0;
constexpr int kMaxPriority = 255;
constexpr int kMostUrgentNice = -20;
constexpr int kLeastUrgentNice = 19;

struct ThreadState {
  std::atomic<int> priority{THREAD_PRIORITY_DEFAULT};
  std::atomic<pid_t> tid{0};  // 0 before the thread runs and once it has ended
};
// Threads not made by CreateThread (the main thread) keep theirs in thread-local
// storage, which must need no destructor at exit.
static_assert(std::is_trivially_destructible_v<ThreadState>);

class ThreadObject final : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state(std::move(state)) {}
  const std::shared_ptr<ThreadState> state;
};

thread_local ThreadState* currentThread = nullptr;
thread_local ThreadState foreignThread;

ThreadState* Current() {
  if (currentThread == nullptr) {
    foreignThread.tid = gettid();
    currentThread = &foreignThread;
  }
  return currentThread;
}

ThreadState* Resolve(HANDLE handle, std::shared_ptr<ThreadObject>* keep) {
  if (handle == CurrentThreadPseudoHandle()) return Current();
  *keep = LookupHandleAs<ThreadObject>(handle);
  return *keep ? (*keep)->state.get() : nullptr;
}

// Serialises applying priorities with threads starting and ending, so a thread id is
// never used after its thread has gone (Linux may give it to another process).
std::mutex& PriorityLock() {
  static platform::NoDestructor<std::mutex> lock;
  return *lock;
}

// The nice value the process started with: the default priority's.
int BaseNice() noexcept {
  static const int base = [] {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : 0;
  }();
  return base;
}
// Read on the main thread before main, before anything changes a thread's nice.
const int baseNiceAtStart = BaseNice();

// Under PriorityLock(). Making a thread less urgent is always allowed; without
// CAP_SYS_NICE, RLIMIT_NICE bounds how urgent it may become (nice 20 - limit), and a
// refused value falls back to that bound, if that is still more urgent than now.
void ApplyPriority(pid_t tid, int priority) {
  const auto who = static_cast<id_t>(tid);
  int nice = NiceForPriority(priority, BaseNice());
  if (setpriority(PRIO_PROCESS, who, nice) == 0) return;
  if (errno != EACCES && errno != EPERM) return;
  rlimit limit;
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return;
  int allowed = std::max(nice, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)));
  errno = 0;
  int now = getpriority(PRIO_PROCESS, who);
  if (errno == 0 && allowed < now) setpriority(PRIO_PROCESS, who, allowed);
}

struct StartBlock {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  std::shared_ptr<ThreadState> state;
};

void* ThreadMain(void* argument) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(argument));
  ThreadState* state = start->state.get();
  currentThread = state;
  {
    // Linux hands the creator's nice down; a new thread starts at its own priority.
    std::lock_guard lock(PriorityLock());
    state->tid = gettid();
    ApplyPriority(state->tid, state->priority);
  }
  start->routine(start->parameter);
  {
    std::lock_guard lock(PriorityLock());
    state->tid = 0;
  }
  return nullptr;
}

std::atomic<DWORD> nextThreadId{1};

}  // namespace

int NiceForPriority(int priority, int baseNice) {
  int offset;
  if (priority >= THREAD_PRIORITY_DEFAULT) {
    offset = priority - THREAD_PRIORITY_DEFAULT;
  } else {
    constexpr int kSteps = THREAD_PRIORITY_DEFAULT;  // 251 priorities above the default
    constexpr int kNiceSteps = 0 - kMostUrgentNice;  // 20 nice steps above 0
    offset = -((THREAD_PRIORITY_DEFAULT - priority) * kNiceSteps + kSteps - 1) / kSteps;
  }
  return std::clamp(baseNice + offset, kMostUrgentNice, kLeastUrgentNice);
}

void ApplyToThisThread(int priority) {
  std::lock_guard lock(PriorityLock());
  ApplyPriority(gettid(), priority);
}

}  // namespace kernel

HANDLE CreateThread(void* /*securityAttributes*/, DWORD stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD /*creationFlags*/, DWORD* threadId) {
  if (startAddress == nullptr) return nullptr;
  auto state = std::make_shared<kernel::ThreadState>();
  HANDLE handle = kernel::InsertHandle(std::make_shared<kernel::ThreadObject>(state));
  auto start = std::make_unique<kernel::StartBlock>(kernel::StartBlock{startAddress, parameter, state});

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, size);
  }
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, kernel::ThreadMain, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    CloseHandle(handle);
    return nullptr;
  }
  static_cast<void>(start.release());  // the thread owns it now
  if (threadId != nullptr) *threadId = kernel::nextThreadId.fetch_add(1);
  return handle;
}

HANDLE GetCurrentThread() { return kernel::CurrentThreadPseudoHandle(); }

int CeGetThreadPriority(HANDLE thread) {
  std::shared_ptr<kernel::ThreadObject> keep;
  kernel::ThreadState* state = kernel::Resolve(thread, &keep);
  return state ? state->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL CeSetThreadPriority(HANDLE thread, int priority) {
  if (priority < kernel::kMinPriority || priority > kernel::kMaxPriority) return FALSE;
  std::shared_ptr<kernel::ThreadObject> keep;
  kernel::ThreadState* state = kernel::Resolve(thread, &keep);
  if (state == nullptr) return FALSE;
  std::lock_guard lock(kernel::PriorityLock());
  state->priority = priority;
  if (pid_t tid = state->tid; tid != 0) kernel::ApplyPriority(tid, priority);
  return TRUE;  // kept and reported even where Linux would not apply it
}

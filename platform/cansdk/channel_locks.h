// A channel's two mutexes and the one order they nest in: the transmission's, then the
// controller's. A transmission waits for the pacer and the bus, so no thread may wait
// for it while it holds the controller's lock, which the receive thread needs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace cansdk {

class ChannelLocks {
 public:
  // The controller's state: held briefly, by the receive thread and the program's calls.
  class Controller {
   public:
    explicit Controller(ChannelLocks& locks) : lock_(locks.controller_) { ++controllersHeld_; }
    ~Controller() { --controllersHeld_; }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

   private:
    std::lock_guard<std::mutex> lock_;
  };

  // One transmission, or bit-rate change, at a time. Asked for under a controller's lock,
  // it stops the program: a wrong order shows at once, in every build, and not as a
  // deadlock under load.
  class Transmission {
   public:
    explicit Transmission(ChannelLocks& locks) : locks_(locks), lock_(Checked(locks.transmission_)) {}
    Transmission(const Transmission&) = delete;
    Transmission& operator=(const Transmission&) = delete;

    // The controller's lock, nested the one way it may be.
    Controller AlsoController() { return Controller(locks_); }

   private:
    ChannelLocks& locks_;
    std::lock_guard<std::mutex> lock_;
  };

  // The transmission's lock if nobody holds it now: for work a sender does anyway when
  // it comes, which the receive thread does only while no sender is at it.
  class TransmissionIfFree {
   public:
    explicit TransmissionIfFree(ChannelLocks& locks) : lock_(Checked(locks.transmission_), std::try_to_lock) {}
    TransmissionIfFree(const TransmissionIfFree&) = delete;
    TransmissionIfFree& operator=(const TransmissionIfFree&) = delete;
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };

 private:
  static std::mutex& Checked(std::mutex& transmission) {
    if (controllersHeld_ > 0) {
      static_cast<void>(std::fputs("cansdk: a transmission lock asked for under a controller lock\n", stderr));
      std::abort();
    }
    return transmission;
  }

  std::mutex transmission_;
  std::mutex controller_;
  // Of every channel: no thread sends on one channel while it holds another's state.
  static inline thread_local int controllersHeld_ = 0;
};

}  // namespace cansdk

/* The shared bus time, word by word: each node a process that takes the steps of
   platform/cansdk/pacing/bus_time.cpp (bid, claim, grant, take, sleep and wake) and
   the segment's files (set up: segment_marks.cpp; take a slot, keep it:
   segment_slots.cpp; open, leave: bus_time_segment.cpp), dying at any step; a
   clock; a scribbler that writes any one value into any one word once. The words,
   states and names are those of the code and of doc/bus-time.md, where each step and
   invariant is argued; tests/model/run checks this file in its configurations.

   Each statement below is one load, store or compare-and-exchange of a shared word
   (Promela runs one statement of one process at a time, which is sequential
   consistency: the memory orders are argued in the document, not here). A clock reading
   is folded into the step that uses it where no other node can tell.

   Options (spin -D...): NODES, FRAMES, KEEPS; INSLOT (the nodes start in their slots:
   the arbitration alone); EQUALKEYS; KILL; SCRIBBLE=1..4 (the groups of words written).
   Faults to plant, each the code as it must not be: PLAINCLEAR, PLAINRESERVE,
   STALEPULLBACK, UNBOUNDED, CLEARFIRST, COUNTANY, TAKEOVERONCE (doc/bus-time.md says
   which the model finds). */

#ifndef NODES
#define NODES 2
#endif
#ifndef FRAMES
#define FRAMES 2          /* each node's frames, after which it leaves */
#endif
#ifndef KEEPS
#define KEEPS 0           /* each node's rounds of KeepSlot alone, as a listener's */
#endif
#define SLOTS 2
#define NOSLOT 255

/* Time, in ticks of about a frame, held relative to now: a tick moves every time value
   back by one. BusTime's bounds, scaled. */
#define WINDOW 1          /* kNodeWindowNs */
#define LONGEST 2         /* kLongestFrameNs */
#define MAXAHEAD 4        /* kMaxAheadNs = SLOTS * WINDOW + LONGEST */
#define GRANTLOST 2       /* kGrantLostNs */
#define SENDING 3         /* kSendingNs */
#define CLAIMWAIT 1       /* kClaimWaitNs */
#define RESUME 1          /* the pacer's resume time */
#define OTHERSWORK 2      /* kOthersWorkNs: set-up and take-over bounds */
#define OTHERKIND 3       /* kOtherKindNs */
#define STALE 6           /* a node holds a clock reading this long at most (it is preempted) */
#define PAST (-(STALE + MAXAHEAD + 1))  /* long ago: no comparison tells it from anything earlier */
#define FAR 40            /* the far future (INT64_MAX): time moves it no nearer */
#define NEVER 41          /* no deadline */
#define GRACE 11          /* after a scribble: MAXAHEAD for what was booked, the same for
                             a grant written over, and the longest frame, less a tick */

#define MAX(a, b) ((a) > (b) -> (a) : (b))
#define MIN(a, b) ((a) < (b) -> (a) : (b))

/* The mark: new, being set up by node 1..NODES, or in use */
#define NEW 0
#define SETUPGONE 7       /* the set-up mark of a process that is gone */
#define INUSE 8           /* "morvbus3" */
#define OTHERMARK 9       /* anything else: a bus time of another kind */
/* An owner word: free, node 1..NODES, a gone process, or a value that names none (-1) */
#define FREE 0
#define GONEOWNER 7
#define NOPROCESS 8
/* A bid: ticket | claimed << 2 | key << 3; 0: none */
#define TICKETS 4         /* tickets wrap, 0 skipped */
#define CLAIMED 4
#define TICKET(b) ((b) & 3)
#define KEY(b) ((b) >> 3)
#define UNCLAIMED(b) ((b) & 11)

/* Node 1's frames are the better ones, and the longest */
#ifdef EQUALKEYS
#define KEYOF(n) 0
#else
#define KEYOF(n) ((n) == 1 -> 0 : 1)
#endif
#define LENGTHOF(n) ((n) == 1 -> LONGEST : 1)

/* A node's state: what OpenShared made of it */
#define OPENING 0
#define SHARED 1          /* in the segment */
#define ALONE 2           /* paced alone: refused, or no slot free */
#define LEFT 3            /* left the segment, its process ended */

/* The segment's words */
byte mark = NEW;
short busyUntil = PAST;
byte tickets;
byte owner[SLOTS];
byte bid[SLOTS];
byte lengthNs[SLOTS];
bool grantAwaits[SLOTS];  /* the grant word: awaits grantTicket, or holds grantStart */
byte grantTicket[SLOTS];
short grantStart[SLOTS] = PAST;
short bookedNs[SLOTS] = PAST;
/* bell: each node's "rung since it last read its bell" (rung) and "since it counted" */

/* Each node (index 1..NODES): the process and what the code keeps of it */
bool alive[NODES + 1];
byte state[NODES + 1];
byte slot[NODES + 1];
bool rung[NODES + 1];
bool rungCounted[NODES + 1];
byte slotsInUse[NODES + 1];
byte senders[NODES + 1];
byte claimSeen[NODES + 1];
/* its time values, moved by the clock */
bool holding[NODES + 1];         /* holds a clock reading: `now` */
short reading[NODES + 1];
short askedAt[NODES + 1];
bool waitClaimed[NODES + 1];     /* Wait::claimedSince, when set */
short claimedSince[NODES + 1];
short claimSeenAt[NODES + 1];
short deadline[NODES + 1] = NEVER;
short seenTime[NODES + 1];       /* a time word as read, for its exchange */
short startAt[NODES + 1];        /* the start it reserved, or took */
short takeOverAt[NODES + 1];
short otherKindAt[NODES + 1];
short giveUpAt[NODES + 1];

/* What the checks see */
int busy;                        /* bit k: [now + PAST + k, + 1) carries a taken frame */
bool granted[SLOTS];             /* the slot's standing bid has had its grant */
short askedGhost[NODES + 1] = PAST;  /* when each node last asked */
short grace;                     /* ticks left after the scribble */
bool dirty[NODES + 1];           /* a node that has not kept its slot since the scribble */
bool scribbled;
byte sent[NODES + 1];
bool done[NODES + 1];

#define GONE(p) ((p) < 1 || (p) > NODES || !alive[p] || state[p] == LEFT)
#define OWNERGONE(o) ((o) == FREE || (o) == GONEOWNER || (o) == NOPROCESS || GONE(o))
#define ISPROCESS(o) (((o) >= 1 && (o) <= NODES) || (o) == GONEOWNER)
#define SETUPMARK(m) (((m) >= 1 && (m) <= NODES) || (m) == SETUPGONE)
#define RECOVERING (grace > 0 || dirty[1] || dirty[2] || dirty[NODES])

/* A tick moves a time back by one, down to the earliest value any comparison tells
   apart from all earlier ones: PAST for the words, 0 for deadlines, and for the times a
   node compares with a reading of its own, that reading's earliest less the longest
   span it is compared over. */
#define TF(v, floor) if :: (v) > (floor) && (v) < FAR -> v = v - 1 :: else -> skip fi
#define T(v) TF(v, PAST)
#define TN(v, n) T(v[n])
#define TD(v, n) TF(v[n], 0)
#define CLAIMFLOOR (-(STALE + GRANTLOST))

/* Time moves while no node has held a reading for longer than STALE. */
active proctype Clock() {
  byte n;
  do
  :: d_step {
       (!holding[1] || reading[1] > -STALE) && (!holding[2] || reading[2] > -STALE) &&
       (!holding[NODES] || reading[NODES] > -STALE);
       T(busyUntil);
       n = 0;
       do
       :: n < SLOTS -> if :: !grantAwaits[n] -> T(grantStart[n]) :: else -> skip fi; T(bookedNs[n]); n++
       :: else -> break
       od;
       n = 1;
       do
       :: n <= NODES ->
          if :: holding[n] -> T(reading[n]) :: else -> skip fi;
          TN(askedAt, n); TF(claimedSince[n], CLAIMFLOOR); TF(claimSeenAt[n], CLAIMFLOOR);
          TD(deadline, n); TN(seenTime, n); TN(startAt, n); TD(takeOverAt, n); TD(otherKindAt, n);
          TD(giveUpAt, n); TN(askedGhost, n);
          n++
       :: else -> break
       od;
       busy = busy >> 1;
       if :: grace > 0 -> grace-- :: else -> skip fi;
       n = 0
     }
  od
}

/* A node's Ring: whoever holds the slot finds its bell moved. */
inline RingBest() {
  n = 1;
  do
  :: n <= NODES -> if :: state[n] == SHARED && slot[n] == best -> rung[n] = true; rungCounted[n] = true :: else -> skip fi; n++
  :: else -> n = 0; break
  od
}
inline RingAll() {
  n = 1;
  do
  :: n <= NODES -> rung[n] = true; rungCounted[n] = true; n++
  :: else -> n = 0; break
  od
}

inline ReadClock() { reading[me] = 0; holding[me] = true }

/* Sleeps until the deadline (relative to now) or until its bell moves; no node ever
   sleeps past MAXAHEAD on what a word holds. */
inline Sleep() {
  atomic {
    assert(wake <= MAXAHEAD);
    deadline[me] = wake; holding[me] = false; reading[me] = 0
  };
  atomic { (rung[me] || deadline[me] <= 0) -> deadline[me] = NEVER; wake = 0 }
}

/* ---- segment_slots.cpp, segment_marks.cpp, bus_time_segment.cpp ---- */

inline TakeSlot() {
  k2 = NOSLOT; k = 0;
  do
  :: k < SLOTS ->
     seen = owner[k];
     if
     :: OWNERGONE(seen) ->
        atomic { if :: owner[k] == seen -> owner[k] = me; k2 = k :: else -> skip fi };
        if
        :: k2 != NOSLOT ->
           atomic { bid[k] = 0; granted[k] = false };
           RingAll();
           break
        :: else -> skip
        fi
     :: else -> skip
     fi;
     k++
  :: else -> break
  od;
  k = 0; seen = 0
}

inline Move(s) { slot[me] = s; rung[me] = true; rungCounted[me] = true }

inline KeepSlot() {
  if
  :: state[me] == SHARED ->
     seen = mark;
     if
     :: seen != INUSE && !(SETUPMARK(seen) && !GONE(seen)) ->
        atomic { if :: mark == seen -> mark = INUSE :: else -> skip fi }
     :: else -> skip
     fi;
     seen = owner[slot[me]];
     do
     :: seen == me -> break
     :: seen != me && !OWNERGONE(seen) ->
        /* a live node has the slot: a free one, or paced alone */
        TakeSlot();
        if :: k2 != NOSLOT -> Move(k2) :: else -> state[me] = ALONE fi;
        k2 = 0; break
     :: seen != me && OWNERGONE(seen) ->
        atomic { if :: owner[slot[me]] == seen -> owner[slot[me]] = me; break :: else -> seen = owner[slot[me]] fi }
     od;
     atomic { dirty[me] = false; seen = 0 }
  :: else -> skip
  fi
}

/* Clear: word `w` zeroed from the value read, while the mark is this node's and the
   bound has not passed. */
#define CLEARWORD(w, zero) \
  atomic { if :: mark != me || giveUpAt[me] <= 0 -> goto notCleared :: else -> b = w fi }; \
  CLEARSTORE(w, zero)
#ifdef PLAINCLEAR
#define CLEARSTORE(w, zero) atomic { w = zero; held = true }
#else
#define CLEARSTORE(w, zero) atomic { if :: w == b && b != zero -> w = zero; held = true :: else -> skip fi }
#endif
#define CLEARTIME(w) \
  atomic { if :: mark != me || giveUpAt[me] <= 0 -> goto notCleared :: else -> seenTime[me] = w fi }; \
  atomic { if :: w == seenTime[me] && w != PAST -> w = PAST; held = true :: else -> skip fi }
#define CLEARGRANT(s) \
  atomic { if :: mark != me || giveUpAt[me] <= 0 -> goto notCleared \
           :: else -> ok = grantAwaits[s]; b = grantTicket[s]; seenTime[me] = grantStart[s] fi }; \
  atomic { if :: grantAwaits[s] == ok && grantTicket[s] == b && grantStart[s] == seenTime[me] && \
                 (ok || b != 0 || grantStart[s] != PAST) -> \
                 grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = PAST; held = true \
              :: else -> skip fi }

inline SetUp() {
  atomic { otherKindAt[me] = OTHERKIND; markSeen = NEW };
lookAtMark:
  /* each setter's mark waited for the whole bound from when it was first seen */
  atomic {
    seen = mark;
    if
#ifdef TAKEOVERONCE
    :: markSeen == NEW && SETUPMARK(seen) -> markSeen = seen; takeOverAt[me] = OTHERSWORK
#else
    :: SETUPMARK(seen) && seen != markSeen -> markSeen = seen; takeOverAt[me] = OTHERSWORK
#endif
    :: else -> skip
    fi
  };
  if
  :: seen == INUSE -> goto setUp
  :: seen != NEW && !SETUPMARK(seen) ->
     if
     :: otherKindAt[me] <= 0 -> state[me] = ALONE; goto setUp   /* another kind */
     :: else -> wake = 1; Sleep(); goto lookAtMark
     fi
  :: SETUPMARK(seen) && !GONE(seen) && takeOverAt[me] > 0 -> wake = 1; Sleep(); goto lookAtMark
  :: else -> skip
  fi;
  atomic { if :: mark == seen -> mark = me :: else -> goto lookAtMark fi };
  giveUpAt[me] = OTHERSWORK;
  CLEARTIME(busyUntil);
  CLEARWORD(tickets, 0);
  k = 0;
  do
  :: k < SLOTS ->
     CLEARWORD(owner[k], 0); CLEARWORD(bid[k], 0); CLEARWORD(lengthNs[k], 0);
     CLEARGRANT(k); CLEARTIME(bookedNs[k]);
     k++
  :: else -> break
  od;
  atomic { if :: mark == me -> mark = INUSE; goto setUp :: else -> skip fi };
notCleared:
  atomic { k = 0; b = 0; ok = false; seenTime[me] = 0 };
  goto lookAtMark;
setUp:
  atomic { k = 0; b = 0; ok = false; seenTime[me] = 0; takeOverAt[me] = 0; otherKindAt[me] = 0; giveUpAt[me] = 0; markSeen = 0 }
}

inline Open() {
  SetUp();
  if
  :: state[me] == OPENING ->
     TakeSlot();
     if :: k2 != NOSLOT -> atomic { slot[me] = k2; state[me] = SHARED } :: else -> state[me] = ALONE fi;
     k2 = 0
  :: else -> skip
  fi
}

inline Leave() {
  if
  :: state[me] == SHARED && owner[slot[me]] == me ->
     atomic { bid[slot[me]] = 0; granted[slot[me]] = false };
     /* the slot given up is the node gone from it, in the same step */
     atomic { if :: owner[slot[me]] == me -> owner[slot[me]] = FREE :: else -> skip fi; state[me] = LEFT }
  :: else -> skip
  fi;
  atomic { state[me] = LEFT; dirty[me] = false }
}

/* ---- bus_time.cpp ---- */

/* Steps that touch only what is the node's own are folded into the step on a shared
   word before them: no other node can tell. */

inline PlaceBid() {
  atomic {
    do
    :: tickets = (tickets + 1) % TICKETS; if :: tickets != 0 -> break :: else -> skip fi
    od;
    myBid = KEYOF(me) << 3 | tickets
  };
  /* the grant word and the length: a granter reads them only after the bid */
  atomic { grantAwaits[slot[me]] = true; grantTicket[slot[me]] = TICKET(myBid); lengthNs[slot[me]] = LENGTHOF(me) };
  atomic { bid[slot[me]] = myBid; granted[slot[me]] = false };
  atomic { bookedNs[slot[me]] = askedAt[me]; askedGhost[me] = askedAt[me] }
}

#ifdef COUNTANY
#define COUNTED(s) (owner[s] != FREE && bookedNs[s] > askedAt[me] - SENDING)
#else
#define COUNTED(s) (ISPROCESS(owner[s]) && bookedNs[s] > askedAt[me] - SENDING && bookedNs[s] <= askedAt[me] + WINDOW)
#endif
/* b: the senders, k2: the slots in use */
#define COUNTSLOT(s) \
  if \
  :: COUNTED(s) -> b++ \
  :: else -> skip \
  fi; \
  if :: owner[s] != FREE || bid[s] != 0 -> k2 = s + 1 :: else -> skip fi

inline CountMembers() {
  atomic { b = 0; k2 = 0; COUNTSLOT(0) };
  atomic {
    COUNTSLOT(1);
    /* a word costs a window only while a node asked within SENDING */
    k = 1; seen = 0;
    do
    :: k <= NODES -> if :: askedGhost[k] > askedAt[me] - SENDING -> seen++ :: else -> skip fi; k++
    :: else -> break
    od;
    assert(RECOVERING || b <= seen);
    senders[me] = MIN(MAX(b, 1), SLOTS); slotsInUse[me] = k2; rungCounted[me] = false;
    k = 0; b = 0; k2 = 0; seen = 0
  }
}

/* BusyNs, into seenTime. Beyond the bound: the clock read after the word, and the
   exchange, in one step, as a write between them fails the exchange. */
inline BusyNs() {
  seenTime[me] = busyUntil;
  atomic {
    do
    :: seenTime[me] <= reading[me] + MAXAHEAD -> break
    :: else ->
       if
#ifdef STALEPULLBACK
       :: seenTime[me] <= reading[me] + MAXAHEAD -> break
       :: busyUntil == seenTime[me] -> busyUntil = reading[me] + MAXAHEAD; seenTime[me] = busyUntil; break
#else
       :: seenTime[me] <= MAXAHEAD -> break
       :: busyUntil == seenTime[me] -> busyUntil = MAXAHEAD; seenTime[me] = MAXAHEAD; break
#endif
       :: else -> seenTime[me] = busyUntil
       fi
    od
  }
}

/* Reserve L: into startAt; ok false when the frame would end past the bound. */
inline Reserve() {
  BusyNs();
  do
  :: atomic {
       startAt[me] = MAX(seenTime[me], reading[me]);
       if
#ifndef UNBOUNDED
       :: startAt[me] + L > reading[me] + MAXAHEAD -> ok = false; seenTime[me] = 0; break
#endif
#ifdef PLAINRESERVE
       :: true -> busyUntil = startAt[me] + L; ok = true; seenTime[me] = 0; break
#else
       :: busyUntil == seenTime[me] -> busyUntil = startAt[me] + L; ok = true; seenTime[me] = 0; break
#endif
       :: else -> seenTime[me] = busyUntil
       fi
     };
     if :: seenTime[me] > reading[me] + MAXAHEAD -> BusyNs() :: else -> skip fi
  od
}

/* Before(b, best), and of equal keys this node's own first */
#define BETTER(b, s, bb, bs) \
  (bs == NOSLOT || \
   (KEY(b) == KEY(bb) && (s == slot[me] || bs == slot[me]) -> s == slot[me] : \
    (KEY(b) < KEY(bb) || (KEY(b) == KEY(bb) && ((TICKET(b) - TICKET(bb) + TICKETS) % TICKETS) >= TICKETS / 2))))

#define LOOKAGAIN 1
#define ANOTHERGRANTS 2
#define NOTHINGWAITS 3

#define UNCLAIM(to) atomic { if :: bid[best] == (bestBid | CLAIMED) -> bid[best] = to :: else -> skip fi; outcome = LOOKAGAIN }

/* The frame of L granted at startAt: the bus carries nothing else then. A grant whose
   node wakes late is sent late, as any process is; the bus's time is what is given. */
#define TAKE \
    k = 0; mask = 0; \
    do \
    :: k < L && startAt[me] + k - PAST < 31 -> mask = mask | (1 << (startAt[me] + k - PAST)); k++ \
    :: else -> break \
    od; \
    assert(RECOVERING || (busy & mask) == 0); \
    busy = busy | mask; \
    k = 0; mask = 0

inline Grant() {
  atomic { o = owner[best]; if :: o == FREE -> ok = false :: else -> ok = true fi };
  if
  :: ok -> atomic { ok = grantAwaits[best] && grantTicket[best] == TICKET(bestBid) }
  :: else -> skip
  fi;
  if
  :: !ok -> UNCLAIM(0)
  :: else ->
     atomic { L = MIN(lengthNs[best], LONGEST) };
     Reserve();
     if
     :: !ok -> UNCLAIM(bestBid)
     :: else ->
        atomic {
          if
          :: grantAwaits[best] && grantTicket[best] == TICKET(bestBid) ->
             grantAwaits[best] = false; grantTicket[best] = 0; grantStart[best] = startAt[me];
             /* one grant for each bid, and no bus time given twice */
             assert(RECOVERING || !granted[best]);
             granted[best] = true;
             TAKE;
             if :: best != slot[me] -> RingBest() :: else -> skip fi
          :: else -> skip
          fi;
          startAt[me] = 0
        };
#ifdef CLEARFIRST
        outcome = LOOKAGAIN
#else
        UNCLAIM(0)
#endif
     fi
  fi
}

inline GrantBest() {
  atomic {
    best = NOSLOT; bestBid = 0;
    b = bid[0]; if :: b != 0 && BETTER(b, 0, bestBid, best) -> best = 0; bestBid = b :: else -> skip fi
  };
  if
  :: MAX(slotsInUse[me], slot[me] + 1) > 1 ->
     atomic { b = bid[1]; if :: b != 0 && BETTER(b, 1, bestBid, best) -> best = 1; bestBid = b :: else -> skip fi; b = 0 }
  :: else -> b = 0
  fi;
  if
  :: best == NOSLOT -> outcome = NOTHINGWAITS
  :: best != NOSLOT && (bestBid & CLAIMED) ->
     /* WaitForClaim */
     if
     :: bestBid != claimSeen[me] -> atomic { claimSeen[me] = bestBid; claimSeenAt[me] = reading[me]; outcome = ANOTHERGRANTS }
     :: bestBid == claimSeen[me] && reading[me] - claimSeenAt[me] < GRANTLOST -> outcome = ANOTHERGRANTS
     :: else ->
        atomic { if :: bid[best] == bestBid -> bid[best] = UNCLAIMED(bestBid) :: else -> skip fi; outcome = LOOKAGAIN }
     fi
  :: best != NOSLOT && !(bestBid & CLAIMED) ->
#ifdef CLEARFIRST
     atomic { if :: bid[best] == bestBid -> bid[best] = 0; ok = true :: else -> ok = false fi };
#else
     atomic { if :: bid[best] == bestBid -> bid[best] = bestBid | CLAIMED; ok = true :: else -> ok = false fi };
#endif
     if :: ok -> Grant() :: else -> outcome = LOOKAGAIN fi
  fi;
  atomic { best = 0; bestBid = 0; o = 0; L = 0; ok = false }
}

inline TryToGrant() {
  BusyNs();
  if
  :: seenTime[me] > reading[me] + senders[me] * WINDOW ->
     atomic {
       wake = MIN((waitClaimed[me] -> claimedSince[me] + GRANTLOST : NEVER), seenTime[me] - RESUME); seenTime[me] = 0
     };
     Sleep()
  :: else ->
     seenTime[me] = 0;
     GrantBest();
     if
     :: outcome == LOOKAGAIN -> if :: quick > 1 -> quick--; lookAt = true :: else -> quick = 0 fi
     :: outcome == ANOTHERGRANTS ->
        atomic { wake = MIN((waitClaimed[me] -> claimedSince[me] + GRANTLOST : NEVER), reading[me] + CLAIMWAIT) };
        Sleep()
     :: outcome == NOTHINGWAITS ->
        if :: waitClaimed[me] -> atomic { wake = claimedSince[me] + GRANTLOST }; Sleep() :: else -> skip fi
     fi;
     outcome = 0
  fi
}

#define WAITING 1
#define CLAIMEDSLOT 2
#define GRANTED 3
#define BROKEN 4

/* The grant word, and then (awaited for this ticket) the bid: into outcome. */
inline ReadOwnSlot() {
  look = 0;
  do
  :: atomic {
       ok = grantAwaits[slot[me]]; b = grantTicket[slot[me]]; startAt[me] = grantStart[slot[me]];
       if
       :: !ok ->
          /* beyond the bound from this reading: read the clock again */
          if :: startAt[me] > reading[me] + MAXAHEAD -> reading[me] = 0 :: else -> skip fi;
          if
          :: startAt[me] >= askedAt[me] - MAXAHEAD && startAt[me] <= reading[me] + MAXAHEAD -> outcome = GRANTED
          :: else -> outcome = BROKEN
          fi;
          break
       :: ok && b != TICKET(myBid) -> outcome = BROKEN; break
       :: else -> skip
       fi
     };
     atomic {
       b = bid[slot[me]];
       if
       :: b == myBid -> outcome = WAITING; break
       :: b == (myBid | CLAIMED) -> outcome = CLAIMEDSLOT; break
       :: else -> look++; if :: look == 2 -> outcome = BROKEN; break :: else -> skip fi
       fi
     }
  od;
  atomic { look = 0; b = 0; ok = false }
}

inline Book() {
  atomic { ReadClock(); askedAt[me] = reading[me] };
  PlaceBid();
  CountMembers();
  quick = 2; lookAt = true;
  do
  :: atomic {
       /* the bell, read before the slot is */
       rung[me] = false;
       if :: lookAt -> lookAt = false :: else -> ReadClock() fi
     };
     ReadOwnSlot();
     if
     :: outcome == GRANTED ->
        b = bid[slot[me]];
        if
        :: b == myBid -> atomic { if :: bid[slot[me]] == myBid -> bid[slot[me]] = 0 :: else -> skip fi; b = 0 }
        :: else -> b = 0
        fi;
        atomic { holding[me] = false; reading[me] = 0; outcome = 0 };
        KeepSlot();
        break
     :: outcome == BROKEN ->
        /* Rebid */
        atomic { holding[me] = false; reading[me] = 0; outcome = 0 };
        KeepSlot();
        if
        :: state[me] != SHARED -> break
        :: else -> atomic { ReadClock() }
        fi;
        PlaceBid();
        atomic { waitClaimed[me] = false; lookAt = true }
     :: outcome == CLAIMEDSLOT ->
        atomic {
          outcome = 0;
          if :: !waitClaimed[me] -> waitClaimed[me] = true; claimedSince[me] = reading[me] :: else -> skip fi;
          ok = (reading[me] - claimedSince[me] >= GRANTLOST)
        };
        if
        :: ok ->
           atomic {
             if :: bid[slot[me]] == (myBid | CLAIMED) -> bid[slot[me]] = myBid :: else -> skip fi;
             waitClaimed[me] = false; lookAt = true; ok = false
           }
        :: else -> TryToGrant()
        fi
     :: outcome == WAITING ->
        atomic { outcome = 0; waitClaimed[me] = false };
        TryToGrant()
     fi
  od;
  atomic {
    holding[me] = false; reading[me] = 0; askedAt[me] = 0; waitClaimed[me] = false; claimedSince[me] = 0;
    startAt[me] = 0; myBid = 0; quick = 0; lookAt = false; sent[me]++
  }
}

proctype Node(byte me) {
  byte k, k2, seen, b, o, L, best, bestBid, myBid, outcome, look, quick, n;
  bool ok, held, lookAt;
  short wake;
  byte kept, markSeen;
  int mask;
  {
#ifdef INSLOT
    atomic { mark = INUSE; owner[me - 1] = me; slot[me] = me - 1; state[me] = SHARED };
#else
    Open();
#endif
    do
    :: state[me] != SHARED -> break
    :: state[me] == SHARED && sent[me] == FRAMES && kept == KEEPS -> Leave(); break
    :: state[me] == SHARED && sent[me] < FRAMES -> Book()
    /* a listener's round */
    :: state[me] == SHARED && kept < KEEPS -> KeepSlot(); kept++
    :: state[me] == SHARED -> Leave(); break
    od;
    done[me] = true
  }
#ifdef KILL
  unless { !alive[me] }
#endif
}

/* Kills one node at any of its steps, or none. */
active proctype Killer() {
#ifdef KILL
  byte victim;
  if
  :: skip
  :: atomic { select(victim : 1 .. NODES); alive[victim] = false; holding[victim] = false; dirty[victim] = false; done[victim] = true }
  fi
#endif
  skip
}

/* Writes one value into one word, once. */
active proctype Scribbler() {
#ifdef SCRIBBLE
  byte s, v, n;
  if
  :: skip
  :: atomic {
       select(s : 0 .. SLOTS - 1);
       if
#if SCRIBBLE == 1 || SCRIBBLE == 5
       :: mark = NEW
       :: mark = SETUPGONE
       :: mark = OTHERMARK
       :: select(v : 1 .. NODES); mark = v
       :: busyUntil = PAST
       :: busyUntil = 0
       :: busyUntil = MAXAHEAD
       :: busyUntil = FAR
       :: select(v : 0 .. TICKETS - 1); tickets = v
#endif
#if SCRIBBLE == 2 || SCRIBBLE == 5
       :: owner[s] = FREE
       :: owner[s] = GONEOWNER
       :: owner[s] = NOPROCESS
       :: select(v : 1 .. NODES); owner[s] = v
       :: lengthNs[s] = 0
       :: lengthNs[s] = LONGEST + 1
       :: bookedNs[s] = PAST
       :: bookedNs[s] = 0
       :: bookedNs[s] = FAR
#endif
#if SCRIBBLE == 3 || SCRIBBLE == 5
       :: select(v : 0 .. 15); bid[s] = v
#endif
#if SCRIBBLE == 4 || SCRIBBLE == 5
       :: select(v : 0 .. TICKETS - 1); grantAwaits[s] = true; grantTicket[s] = v
       :: grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = PAST
       :: grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = 0
       :: grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = 2
       :: grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = MAXAHEAD
       :: grantAwaits[s] = false; grantTicket[s] = 0; grantStart[s] = FAR
       :: n = 1; do :: n <= NODES -> rung[n] = true; rungCounted[n] = true; n++ :: else -> break od  /* a bell */
#endif
       fi;
       grace = GRACE; scribbled = true;
       n = 1;
       do
       :: n <= NODES -> dirty[n] = (alive[n] && state[n] == SHARED); n++
       :: else -> break
       od;
       s = 0; v = 0; n = 0
     }
  fi
#endif
  skip
}

/* No two live nodes of the segment in one slot, but for a while after a scribble. */
#define SHARE(a, c) (alive[a] && alive[c] && state[a] == SHARED && state[c] == SHARED && slot[a] == slot[c] && \
                     !dirty[a] && !dirty[c])
#define SLOTSHARED (SHARE(1, 2) || (NODES > 2 && (SHARE(1, NODES) || SHARE(2, NODES))))

/* After a scribble, two nodes may share a slot until the next KeepSlot of one of them
   (a frame, or a listener's round): a bounded cost that this model does not time. */
active proctype Monitor() {
#ifndef SCRIBBLE
  atomic { SLOTSHARED -> assert(false) }
#endif
  skip
}

init {
  byte n = 1;
  atomic {
    do
    :: n <= NODES -> alive[n] = true; slot[n] = NOSLOT; run Node(n); n++
    :: else -> break
    od
  }
}

#define ALLDONE (done[1] && done[2] && done[NODES])
ltl everyFrameOut { <> ALLDONE }

/* The wake-up protocol of BQueue<T> (queue/include/mpd/queue/detail/QueueCore.h
 * and detail/Side.h), for spin.
 *
 * What is modelled: what the sides publish to each other (pushed, the
 * values ever published, which producers write holding the producers' lock;
 * taken, the values ever taken, which consumers write holding the consumers'
 * lock), the slots they count, the closed flag, the
 * two locks, and each side's waiting: the count of registered waiters of the
 * side's shared auto-reset event (registered_), the list of waiters on events of
 * their own and its count (listedCount_), and the events themselves. Consumers
 * wait on NOT_EMPTY, under the consumers' lock; the full producers of a
 * bounded queue on NOT_FULL, under the producers' lock.
 *
 * A waiter of the shared event resets it, registers, looks again and only
 * then lets the lock go and waits; a listed waiter lists its own event,
 * looks again and waits. A thread that makes a change for a side's waiters
 * without that side's lock (a put, for the consumers; a take of a bounded
 * queue, for the producers) publishes it, then wake(): it looks at
 * registered_ and sets the shared event if a waiter has registered, holding no
 * lock of the side, then looks at listedCount_, and only if a waiter is listed
 * takes the side's lock to wake the first one. Under the side's lock
 * (pass-ons, close, a waiter leaving a closed queue) wakeHolding() does the same
 * in one step.
 *
 * The events follow the rules the platform layer promises: a set with no
 * waiter stays pending, a set while a signal is pending changes nothing, a
 * reset clears it, a set with waiters releases exactly one of them, and a
 * wait consumes a pending signal and returns at once. A timed wait may also
 * end by timing out, at any moment, and after a timed wait the deadline may
 * or may not have passed (the kernel's timer may end a wait a little early).
 *
 * Those are the Windows kernel's events: a set with threads blocked hands the
 * signal straight to one of them. The POSIX backend's events are lazier
 * (LAZY_EVENTS): a set only marks the event signalled and wakes one sleeper,
 * which takes the signal when it runs, if it is still there. Until then a
 * second set changes nothing, a thread that comes to a wait takes the signal
 * first, and a reset clears it; a sleeper that finds it gone sleeps again, and
 * a sleeper may also wake for no reason. So in the model, while the event is
 * signalled any of its sleepers may take the signal (which one the set woke
 * makes no difference the queue can see), and a wake-up that finds nothing
 * leaves the state as it was and is left out. The wait's first steps (take a
 * pending signal, or register, look again and sleep) are one step: a set
 * among them leaves the signal pending with this thread asleep, free to take
 * it. A timed wait whose time runs out makes one last attempt to take the
 * signal.
 *
 * Steps. A put and a take no longer exclude each other, so one holding of a
 * lock is no longer one step. Each access to what the other side reads or
 * writes without this side's lock (a look at the other side's counter, the
 * write of this side's counter, a change of a count of waiters, a look at
 * registered_ or listedCount_ from outside the lock) is a step of its own; all of them
 * are sequentially consistent in the code, as every step of spin's is. A set
 * of the shared event made without the side's lock is a step of its own too,
 * as it may fall anywhere in a waiter's holding of the lock. What only the
 * holders of a lock touch goes with the step beside it. A step also takes in:
 *   - a look that finds the caller ready, and the step after it: nothing that
 *     another thread does can make a value or room go while this side's lock
 *     is held, so the look may be made as late as that step;
 *   - a call on an event beside one look or write of a counter, under the
 *     side's lock: the threads that wait on that event do not touch the
 *     counters before they have this side's lock again, so nothing that
 *     falls between the two can tie them. The reset before a registration is
 *     such a call: a set that falls between the two comes from a changer
 *     that looked at registered_ before the registration, touches nothing the
 *     registration does, and leaves the same state made just after it;
 *   - the release of a lock, and a waiter's taking of its lock the moment a
 *     set releases it (the Windows kernel's events), which no other thread
 *     can undo.
 * In the code, consumers find published values not from a counter but from
 * the marks beside the values (a group's mark counts the values of its cache
 * line that are published), and producers count pushed_ for themselves
 * before they mark. pushed here is what the marks show: the values of one
 * holding of the producers' lock are marked with their first group last, in
 * one sequentially consistent store, and consumers never look past the last
 * value marked, so the marks show a count that grows in one step, as pushed
 * does. A batch take that reads the marks one by one sees what one look at
 * its last mark would, as values only come while the consumers' lock is
 * held. The cached counter of the code (takenSeen_) is left out: a look
 * through it finds room exactly when taken itself shows it, and reads taken
 * itself when it does not.
 *
 * Steps that change nothing another thread can see are left out:
 *   - the spins before a first wait hold no lock and make no change that
 *     the protocol depends on: each is letting the lock go and taking it again,
 *     after which the caller looks once more. Where the lock was taken for
 *     the look before the spin, that look and the spin change nothing, and
 *     the look that finds the caller blocked is the one after the spin; only
 *     a range put that goes on for the rest of its values, holding the
 *     producers' lock, lets it go for the spin;
 *   - a pass-on (of a value or of room) when nobody has registered on the
 *     side, which the counts of waiters, exact under the side's lock, tell;
 *   - the look at listedCount_ of a changer without the lock where nothing is
 *     ever listed (without STOPPING or ASYNC, and with SIGNAL_SKIPS_LISTED);
 *   - a call's start and end, which are made in the step beside them.
 *
 * Async waiters (ASYNC): a coroutine's take or put, or an asio operation's,
 * which holds no thread while it waits. Its attempt, under the side's lock,
 * first asks whether it has been cancelled: then it takes and puts nothing,
 * and reports the end where the queue has one to report (closed, and for a
 * take drained), passing the wake-up on as any call that finds it does, or
 * else stopped, passing on the wake-up that a signal had handed it (woken),
 * if any. Otherwise it looks as any call does (ready: it acts, with the
 * pass-on; closed: it passes the wake-up on). Nothing changes hands once
 * the call is cancelled (asserted), so a caller that drops a cancelled
 * call's result, as asio's `||` does, loses and duplicates nothing. If it
 * cannot go ahead, it lists itself, looks again (delisting itself if it can
 * now act or is cancelled), and lets the lock go: it is then PARKED, and no
 * step of its own is enabled. Whoever takes it off the list under the side's
 * lock (a signal's wakeFirstListed, or its canceller) hands it one resumption
 * (own), which runs at any moment after, holding no lock, and makes the
 * attempt again from its first look; or, with DROPPED_RESUMPTIONS, is
 * dropped without running and passes on the wake-up that a signal handed
 * it. The process that makes async calls stands for the coroutine that
 * awaits them one after another: no step of it waits on an event.
 *
 * In the LTL checks a close is asked for (closeAsked) before it is made:
 * from then on a thread that holds no lock takes none until the close is
 * made. That is the run in which the close was asked for just after the last
 * such taking before it, so no run of the code is lost; and it lets weak
 * fairness make the close happen, as a lock that others take and let go
 * forever would not.
 *
 * Values are numbers that say which producer put them and in which order
 * (producer * VALUES + sequence); slot pushed % SLOTS receives the next one.
 *
 * Configuration (spin -D...):
 *   PRODUCERS, VALUES     producers, and the values each of them puts
 *   CONSUMERS             consumers
 *   CAPACITY              0: unbounded; otherwise the bounded queue's capacity
 *   CLOSING               a closer closes the queue at any moment; consumers
 *                         take until the queue is closed and empty, and a
 *                         producer stops at its first put that throws.
 *                         Without it each consumer takes QUOTA values.
 *   QUOTA                 values each consumer takes when not CLOSING; any
 *                         left over stay queued
 *   MIXED                 takes and puts are dequeue/enqueue, the try... and
 *                         the ...For variants, chosen freely at each call;
 *                         without it, only dequeue and enqueue
 *   WAIT_ONCE             assert that a wait ended by a signal finds what the
 *                         waiter waits for (a value or room) or the queue
 *                         closed, unless the signal is a late one: set for
 *                         a change published before a registration on the
 *                         side that came before the set (the waiter's
 *                         second look saw that change, or another thread
 *                         had it). True for one consumer and one producer,
 *                         and for two consumers that both wait before any
 *                         put (GATED). Not for three: two puts release two
 *                         of them, and the first take passes the wake-up on
 *                         for the value left, to the third, which may then
 *                         find it gone
 *   WAIT_ONCE_STRICT      (with WAIT_ONCE) late signals too: true for the two
 *                         consumers of GATED, not for one consumer that
 *                         takes a value without waiting and then waits
 *   GATED                 producers start only once every consumer waits, and
 *                         the closer once they have finished (with WAIT_ONCE:
 *                         two consumers, one take each)
 *   LIVENESS              compile the LTL properties (pan -a -f -N name)
 *   LAZY_EVENTS           both events with the POSIX backend's semantics
 *   STOPPING              (with MIXED) takes and puts may also be stoppable:
 *                         such a call lists an event of its own on the side
 *                         instead of registering on the shared event, and a
 *                         stopper may request its stop at any moment, which
 *                         sets that event; every signal of a side also wakes
 *                         one listed waiter, taking it off the list
 *   BATCHES               (with MIXED) takes and puts may also be batches:
 *                         a batch take takes up to two values in one holding
 *                         of the consumers' lock, a range put puts the
 *                         producer's next two values; on a bounded queue it
 *                         holds the consumers' lock too while it puts as many
 *                         as there is room for, and waits for room for the
 *                         rest
 *   NO_STOPS              (with STOPPING) no stop is ever requested, so only
 *                         the queue can end a stoppable wait
 *   ASYNC                 the last ASYNC_CONSUMERS consumers (default 1) and
 *                         the last ASYNC_PRODUCERS producers (default 0)
 *                         make async calls only, beside the others' calls
 *                         (blocking ones, or with MIXED any kind); each async
 *                         call is cancellable or not, and a canceller cancels
 *                         cancellable ones at any moment, CANCELS times in
 *                         all (default: once for each async process). With
 *                         CLOSING a process whose async call reported
 *                         stopped, or whose resumption was dropped, returns
 *                         (its coroutine ends); without it the process goes
 *                         on with its next call
 *   NO_CANCELS            (with ASYNC) no async call is ever cancelled
 *   DROPPED_RESUMPTIONS   (with ASYNC) a resumption may also be dropped
 *                         without running, its executor destroyed
 *   DESTROYED_WAITERS     (with DROPPED_RESUMPTIONS; safety only) a listed
 *                         async waiter may also be destroyed, taking itself
 *                         off the list
 *
 * The first design, and ways to break each rule of the protocol:
 *   ORIGINAL              the first design: no pass-on in dequeue (checked
 *                         without CLOSING: it had no close)
 *   LOOK_BEFORE_REGISTER  a waiter registers and waits without looking again
 *   CHECK_BEFORE_PUBLISH  a put looks at the consumers' registered_ before it
 *                         publishes
 *   ROOM_CHECK_BEFORE_PUBLISH  a take of a bounded queue looks at the
 *                         producers' registered_ before it publishes taken
 *   RESET_AFTER_REGISTER  a consumer resets the shared event after its second
 *                         look (the order of the first two-lock design), a
 *                         step apart, while puts still set it without the
 *                         consumers' lock
 *   ROOM_RESET_AFTER_REGISTER  the same for a full producer, against a take's
 *                         set without the producers' lock
 *   ROOM_TOLD_UNDER_TAKE_LOCK  a take tells the producers of room before it
 *                         lets the consumers' lock go, so it takes the
 *                         producers' lock inside the consumers' one (to wake
 *                         a listed producer: only with STOPPING)
 *   CLOSE_WITHOUT_TAKE_LOCK  close holds the producers' lock only
 *   NO_RESET              no reset before the registration
 *   NO_PASS_ON            a take never passes the wake-up on
 *   PASS_ON_ALWAYS        a take passes it on even when it took the last value
 *   NO_PASS_ON_ROOM       a put never passes room on to the next full producer
 *   CLOSE_WAKES_ONE_ONLY  a waiter that finds the queue closed leaves without
 *                         passing the wake-up on
 *   SIGNAL_SKIPS_LISTED   (with STOPPING or ASYNC) a signal, and a changer
 *                         without the lock, wake only the waiters of the
 *                         shared event
 *   BATCH_NO_PASS_ON      (with BATCHES) a batch take never passes the
 *                         wake-up on
 *   ASYNC_NO_RECHECK      (with ASYNC) an async call lists itself and lets the
 *                         lock go without looking again
 *   LOOK_BEFORE_CANCEL    (with ASYNC) an async call looks for a value, room
 *                         or the close before it asks whether it has been
 *                         cancelled, and a put about to report stopped takes
 *                         one last look for room: a call that was woken and
 *                         then cancelled takes or puts after all
 *   CANCEL_KEEPS_WAKE_UP  (with ASYNC) an async call that finds itself
 *                         cancelled reports stopped and passes nothing on:
 *                         neither the close nor the wake-up it was handed
 *   RESUME_WITHOUT_ATTEMPT  (with ASYNC) a resumption takes the value or room
 *                         it was woken for without looking again (the model
 *                         asserts that it is there)
 *   DROP_NO_PASS_ON       (with DROPPED_RESUMPTIONS) a dropped resumption
 *                         passes nothing on
 *   DROP_ROOM_IGNORES_CLOSE  (with DROPPED_RESUMPTIONS) a dropped put passes
 *                         room on, but not the close it may have been woken
 *                         for
 *   CANCEL_RESUMES_ALWAYS (with ASYNC) the canceller hands a resumption also
 *                         to a waiter no longer listed, which a signal has
 *                         already handed one
 *   CANCEL_WITHOUT_RESUME (with ASYNC) the canceller only sets the flag: a
 *                         listed waiter learns of it at its next wake-up
 */

#ifndef PRODUCERS
#define PRODUCERS 1
#endif
#ifndef CONSUMERS
#define CONSUMERS 1
#endif
#ifndef VALUES
#define VALUES 2
#endif
#ifndef CAPACITY
#define CAPACITY 0
#endif
#ifndef QUOTA
#define QUOTA (PRODUCERS * VALUES / CONSUMERS)
#endif
#ifdef ORIGINAL
#define NO_PASS_ON
#endif
/* Whether side e's waiters reset the shared event after their second look,
 * in a step of its own (a set without the lock can fall between), instead of
 * before they register. */
#if defined(RESET_AFTER_REGISTER) && defined(ROOM_RESET_AFTER_REGISTER)
#define RESETS_LATE(e) true
#elif defined(RESET_AFTER_REGISTER)
#define RESETS_LATE(e) (e == NOT_EMPTY)
#elif defined(ROOM_RESET_AFTER_REGISTER)
#define RESETS_LATE(e) (e == NOT_FULL)
#endif

#define TOTAL (PRODUCERS * VALUES)
#define QUEUED (pushed - taken)
#if CAPACITY == 0
#define SLOTS TOTAL
#define HAS_ROOM (!closed)
#else
#define SLOTS CAPACITY
#define HAS_ROOM (!closed && QUEUED < CAPACITY)
#endif

/* The sides, and the index of each one's lock and event. */
#define NOT_EMPTY 0  /* the consumers: the consumers' lock (consumers_.lock) */
#define NOT_FULL 1   /* the producers: the producers' lock (producers_.lock) */

/* The processes that may wait, consumers and producers, have pids 1 to
 * WAITING_PIDS: init is 0, and the closer and the stopper, which never wait,
 * come after them. EACH_WAITER(M, a, b) is M(a, k, b) for each such pid k. */
#define WAITING_PIDS (CONSUMERS + PRODUCERS)
#define PIDS (WAITING_PIDS + 1)
#define EACH_1(M, a, b) M(a, 1, b)
#define EACH_2(M, a, b) EACH_1(M, a, b) M(a, 2, b)
#define EACH_3(M, a, b) EACH_2(M, a, b) M(a, 3, b)
#define EACH_4(M, a, b) EACH_3(M, a, b) M(a, 4, b)
#define EACH_5(M, a, b) EACH_4(M, a, b) M(a, 5, b)
#define EACH_6(M, a, b) EACH_5(M, a, b) M(a, 6, b)
#define EACH_7(M, a, b) EACH_6(M, a, b) M(a, 7, b)
#define EACH_8(M, a, b) EACH_7(M, a, b) M(a, 8, b)
#if WAITING_PIDS == 1
#define EACH_WAITER EACH_1
#elif WAITING_PIDS == 2
#define EACH_WAITER EACH_2
#elif WAITING_PIDS == 3
#define EACH_WAITER EACH_3
#elif WAITING_PIDS == 4
#define EACH_WAITER EACH_4
#elif WAITING_PIDS == 5
#define EACH_WAITER EACH_5
#elif WAITING_PIDS == 6
#define EACH_WAITER EACH_6
#elif WAITING_PIDS == 7
#define EACH_WAITER EACH_7
#elif WAITING_PIDS == 8
#define EACH_WAITER EACH_8
#else
#error "at most eight consumers and producers"
#endif

/* Outcomes of a call, and its kind. */
#define NONE 255
#define CLOSED 254
#define OK 253
#define BLOCKING 0
#define TRY 1
#define TIMED 2
#define STOPPABLE 3
#define BATCH 4
#define ASYNC_OP 5  /* (ASYNC) an async take or put: a coroutine's, or an asio operation's */

/* Where a call is: the step it makes next. */
#define DONE 0
#define LOOK 1          /* take the side's lock (unless held) and look */
#define REGISTER 2      /* reset the shared event and register, or list its own event */
#define SECOND_LOOK 3   /* look again; let the lock go, or go on */
#define RESET 4         /* (RESET_AFTER_REGISTER) reset and let the lock go */
#define WAITING 5       /* wait on the shared event */
#define ASLEEP 6        /* blocked in the shared event */
#define OWN_WAIT 7      /* wait on its own event */
#define RELOCK 8        /* take the lock again and unregister */
#define PUBLISH 9       /* a take: publish taken */
#define PASS_ON 10      /* a take: pass the wake-up on, let the lock go */
#define ROOM_CHECK 11   /* a take of a bounded queue: look at the producers' registered_ */
#define ROOM_SIGNAL 12  /* under the producers' lock, wake a listed one */
#define LAST_LOOK 13    /* a put about to give up: look under the consumers' lock */
#define ROOM_PASS 14    /* a put of a bounded queue: pass room on, let the lock go */
#define HAS_WAITERS 15  /* a put: look at the consumers' registered_ */
#define WAKE 16         /* under the consumers' lock, wake a listed one */
#define RANGE 17        /* a range put of a bounded queue, under both locks */
#define PUBLISH_PUT 18  /* (CHECK_BEFORE_PUBLISH) publish after the look */
#define QUIT 19         /* the thread returns */
#define START 20        /* a new call: chosen at its first look */
#define SET_SHARED 21   /* a put: set the consumers' shared event */
#define LISTED_LOOK 22  /* a put: look at the consumers' listedCount_ */
#define ROOM_SET 23     /* a take of a bounded queue: set the producers' shared event */
#define ROOM_LISTED 24  /* a take of a bounded queue: look at the producers' listedCount_ */
#define PARKED 25       /* (ASYNC) listed, holding no thread, until a resumption is handed to it */

#define FREE 0
#define ME (_pid + 1)

typedef Event {
    bool pending;
    bool blocked[PIDS];
    byte waiters
};
Event event[2];
byte lock[2];    /* the holder's pid + 1, or FREE */
byte shared[2];  /* registered_: registered waiters of the shared event */

/* Waiters on events of their own, listed on a side: which, and how many. */
typedef Listing {
    bool on[PIDS]
};
Listing listed[2];
byte listedCount[2];  /* listedCount_ */
/* Each process's own event; for an async call, the resumption handed to it
 * and not yet run, and whether a signal handed it (ListedWaiter::woken):
 * only such a resumption holds a wake-up, to use or pass on. */
bool own[PIDS];
bool woken[PIDS];
#define WAITERS(e) (shared[e] + listedCount[e])  /* what wake() reads */
/* Which calls list themselves: stoppable ones and async ones. */
#if defined(STOPPING) || defined(ASYNC)
#define LISTS
#endif
#define LISTED_KIND (kind == STOPPABLE || kind == ASYNC_OP)
/* Whether a changer that holds no lock of the side looks at listedCount_ and
 * wakes a listed waiter: only where calls list themselves. */
#if defined(LISTS) && !defined(SIGNAL_SKIPS_LISTED)
#define LOOKS_AT_LISTED true
#else
#define LOOKS_AT_LISTED false
#endif

byte q[SLOTS];
byte pushed;
byte taken;
bool closed;
bool closeAsked;
byte delivered[TOTAL];
bool added[TOTAL];
byte producersDone;
byte finished;  /* producers and consumers that have returned */
bool gateOpen;
bool consumerIn[CONSUMERS];  /* inside a blocking dequeue */
bool producerIn[PRODUCERS];  /* inside a blocking enqueue */

/* Stoppable calls, by process: whether one is inside a stoppable call, and
 * whether its stop has been requested. */
bool inStoppable[PIDS];
bool stopRequested[PIDS];

/* Async calls, by process: whether one is in progress (from its first
 * attempt until it completes), whether it can be cancelled (it has a stop
 * token, or a cancellation slot bound), and whether it has been. */
bool inAsync[PIDS];
bool cancellable[PIDS];
bool cancelled[PIDS];
#ifdef ASYNC
#ifndef ASYNC_CONSUMERS
#define ASYNC_CONSUMERS 1
#endif
#ifndef ASYNC_PRODUCERS
#define ASYNC_PRODUCERS 0
#endif
/* The last ASYNC_CONSUMERS consumers and the last ASYNC_PRODUCERS producers
 * make async calls only; the first of each side keeps its blocking calls for
 * dequeueReturns and enqueueReturns. */
#define ASYNC_CONSUMER(me) (me >= CONSUMERS - ASYNC_CONSUMERS)
#define ASYNC_PRODUCER(me) (me >= PRODUCERS - ASYNC_PRODUCERS)
#define FIRST_ASYNC_CONSUMER (CONSUMERS - ASYNC_CONSUMERS + 1)  /* its pid */
#define FIRST_ASYNC_PRODUCER (CONSUMERS + PRODUCERS - ASYNC_PRODUCERS + 1)
#define SIDE_OF(k) (k <= CONSUMERS -> NOT_EMPTY : NOT_FULL)  /* the side a pid waits on */
#ifdef CANCEL_WITHOUT_RESUME
#undef CANCEL_WITHOUT_RESUME
#define CANCEL_WITHOUT_RESUME true
#else
#define CANCEL_WITHOUT_RESUME false
#endif
#ifndef CANCELS
#define CANCELS (ASYNC_CONSUMERS + ASYNC_PRODUCERS)  /* cancellations in a run, at most */
#endif
#endif

#if defined(CLOSING) && defined(LIVENESS)
/* Once a close is asked for, only a holder of a lock takes another. */
#define ASKS_TO_CLOSE
#define MAY_LOCK(e) (lock[e] == ME || (lock[e] == FREE && \
                     !(closeAsked && lock[NOT_EMPTY] != ME && lock[NOT_FULL] != ME)))
#else
#define MAY_LOCK(e) (lock[e] == ME || lock[e] == FREE)
#endif
#define TAKE_LOCK(e) lock[e] = ME
#define LET_GO(e) lock[e] = FREE

/* WAIT_ONCE's bookkeeping, which no step of the protocol reads. A signal
 * that a thread makes after publishing a change and looking at registered_ is
 * late when some thread registered on the side between the publication and
 * the set: fresh[e] has bit p from process p's publication until a
 * registration, or until it has signalled or found nobody waiting. Each
 * pending signal and each release carries whether it is late. */
#ifdef WAIT_ONCE
#define GHOST(x) x
short fresh[2];
bool pendingLate[2];
bool lateRelease[PIDS];
#else
#define GHOST(x)
#endif

/* ---- The events: setEvent and resetEvent run inside an atomic step. ---- */

#define MARK_PENDING(e, late) \
    GHOST(pendingLate[e] = (event[e].pending -> pendingLate[e] && (late) : (late));) \
    event[e].pending = true
#define RELEASE(e, k, late) \
    :: event[e].blocked[k] -> event[e].blocked[k] = false; event[e].waiters--; \
       GHOST(lateRelease[k] = (late))

inline setEvent(e, late) {
#ifdef LAZY_EVENTS
    MARK_PENDING(e, late)  /* the sleeper it wakes takes it later */
#else
    if
    :: event[e].waiters == 0 -> MARK_PENDING(e, late)
    EACH_WAITER(RELEASE, e, late)
    fi
#endif
}

inline resetEvent(e) {
#ifndef NO_RESET
    event[e].pending = false;
    GHOST(pendingLate[e] = false;)
#endif
    skip
}

/* Takes one listed waiter of the side off the list and sets its event, or
 * hands an async waiter its resumption: any of them, which covers the code's
 * first-listed choice. */
#define WAKE_LISTED(e, k, unused) \
    :: listed[e].on[k] -> listed[e].on[k] = false; listedCount[e]--; own[k] = true; woken[k] = inAsync[k]
inline wakeFirstListed(e) {
    if
    EACH_WAITER(WAKE_LISTED, e, 0)
    :: else -> skip
    fi
}

/* Side::wakeHolding(), under the side's lock (wakeShared() and
 * wakeFirstListed() in one step): nothing when nobody has registered. */
inline wakeHolding(e, late) {
    if
    :: shared[e] > 0 -> setEvent(e, late)
    :: else -> skip
    fi;
#if defined(LISTS) && !defined(SIGNAL_SKIPS_LISTED)
    wakeFirstListed(e);  /* only stoppable and async calls list themselves */
#endif
    skip
}

/* A change published for side e's waiters, and the signal for it: late
 * tells, when it is made, whether a registration came between. */
#define PUBLISHED(e) GHOST(fresh[e] = fresh[e] | (1 << _pid);)
#define NOBODY_WAITS(e) GHOST(fresh[e] = fresh[e] & ~(1 << _pid);)
#define LATE(e) GHOST(late = (((fresh[e] >> _pid) & 1) == 0);) NOBODY_WAITS(e)

/* A waiter of the shared event resets it and registers (registered_++), in one
 * step; a listed waiter lists its own event (listedCount_++). And each is taken
 * off again. */
#ifdef RESETS_LATE
#define RESET_TO_REGISTER(e) if :: RESETS_LATE(e) -> skip :: else -> resetEvent(e) fi;
#else
#define RESET_TO_REGISTER(e) resetEvent(e);
#endif
#ifdef LISTS
inline register(e) {
    if
    :: LISTED_KIND -> listed[e].on[_pid] = true; listedCount[e]++;
       assert(kind != ASYNC_OP || !own[_pid])  /* one resumption a listing: none is left over */
    :: else -> RESET_TO_REGISTER(e) shared[e]++
    fi;
    GHOST(fresh[e] = 0;)
    skip
}
inline unregister(e) {
    if
    :: !LISTED_KIND -> shared[e]--
    :: listed[e].on[_pid] -> listed[e].on[_pid] = false; listedCount[e]--
    :: else -> skip  /* a signal took it off */
    fi
}
#else
#define register(e) RESET_TO_REGISTER(e) shared[e]++; GHOST(fresh[e] = 0;) skip
#define unregister(e) shared[e]--
#endif

/* The second look found the caller blocked: let the lock go and wait on the
 * shared event, reset before the registration (or on its own, for a listed
 * waiter). */
#ifdef RESETS_LATE
#define WAIT_SHARED(e) if :: RESETS_LATE(e) -> at = RESET :: else -> LET_GO(e); at = WAITING fi
#else
#define WAIT_SHARED(e) LET_GO(e); at = WAITING
#endif
#ifdef LISTS
#define BLOCKED(e) \
    if \
    :: kind == STOPPABLE -> LET_GO(e); at = OWN_WAIT \
    :: kind == ASYNC_OP -> LET_GO(e); at = PARKED  /* no thread waits */ \
    :: else -> WAIT_SHARED(e) \
    fi
#else
#define BLOCKED(e) WAIT_SHARED(e)
#endif

/* The steps of a wait on side e, after the second look; each ends at RELOCK,
 * or at LOOK with the lock taken again and the waiter unregistered. */
#if defined(LAZY_EVENTS) && defined(MIXED)
#define SLEEP_STEPS(e) \
    :: atomic { at == ASLEEP && event[e].pending ->  /* woken, and the signal still there */ \
           event[e].pending = false; GHOST(signalled = true; sigLate = pendingLate[e]; pendingLate[e] = false;) \
           event[e].blocked[_pid] = false; event[e].waiters--; at = RELOCK } \
    :: atomic { at == ASLEEP && kind == TIMED && !event[e].pending ->  /* the last attempt found nothing */ \
           event[e].blocked[_pid] = false; event[e].waiters--; at = RELOCK }
#elif defined(LAZY_EVENTS)
#define SLEEP_STEPS(e) \
    :: atomic { at == ASLEEP && event[e].pending ->  /* woken, and the signal still there */ \
           event[e].pending = false; GHOST(signalled = true; sigLate = pendingLate[e]; pendingLate[e] = false;) \
           event[e].blocked[_pid] = false; event[e].waiters--; at = RELOCK }
#elif defined(MIXED)
#define SLEEP_STEPS(e) \
    :: atomic { at == ASLEEP && !event[e].blocked[_pid] && MAY_LOCK(e) ->  /* released */ \
           TAKE_LOCK(e); GHOST(signalled = true; sigLate = lateRelease[_pid]; lateRelease[_pid] = false;) \
           unregister(e); at = LOOK } \
    :: atomic { at == ASLEEP && kind == TIMED && event[e].blocked[_pid] ->  /* timed out */ \
           event[e].blocked[_pid] = false; event[e].waiters--; at = RELOCK }
#else
#define SLEEP_STEPS(e) \
    :: atomic { at == ASLEEP && !event[e].blocked[_pid] && MAY_LOCK(e) ->  /* released */ \
           TAKE_LOCK(e); GHOST(signalled = true; sigLate = lateRelease[_pid]; lateRelease[_pid] = false;) \
           unregister(e); at = LOOK }
#endif
#ifdef RESETS_LATE
#define RESET_STEP(e) :: atomic { at == RESET -> resetEvent(e); LET_GO(e); at = WAITING }
#else
#define RESET_STEP(e)
#endif
#ifdef STOPPING
#define OWN_WAIT_STEP :: atomic { at == OWN_WAIT && own[_pid] -> own[_pid] = false; at = RELOCK }
#else
#define OWN_WAIT_STEP
#endif
#define WAIT_STEPS(e) \
    RESET_STEP(e) \
    :: atomic { at == WAITING -> \
           if \
           :: event[e].pending -> event[e].pending = false; \
              GHOST(signalled = true; sigLate = pendingLate[e]; pendingLate[e] = false;) at = RELOCK \
           :: else -> event[e].blocked[_pid] = true; event[e].waiters++; at = ASLEEP \
           fi } \
    SLEEP_STEPS(e) \
    OWN_WAIT_STEP \
    :: atomic { at == RELOCK && MAY_LOCK(e) -> TAKE_LOCK(e); unregister(e); at = LOOK }

/* WAIT_ONCE: at the look after a wait. */
#if defined(WAIT_ONCE) && defined(WAIT_ONCE_STRICT)
#define CHECK_WAKE(ready) assert(!signalled || (ready) || closed); signalled = false;
#elif defined(WAIT_ONCE)
#define CHECK_WAKE(ready) assert(!signalled || sigLate || (ready) || closed); signalled = false; sigLate = false;
#else
#define CHECK_WAKE(ready)
#endif

inline chooseKind(kind) {
#ifdef MIXED
    if
    :: kind = BLOCKING
    :: kind = TRY
    :: kind = TIMED
#ifdef STOPPING
    :: kind = STOPPABLE
#endif
#ifdef BATCHES
    :: kind = BATCH
#endif
    fi
#else
    kind = BLOCKING
#endif
}

/* An async process makes async calls only; the others choose as above. */
#ifdef ASYNC
#define CHOOSE_KIND(async) if :: async -> kind = ASYNC_OP :: else -> chooseKind(kind) fi
#else
#define CHOOSE_KIND(async) chooseKind(kind)
#endif

/* A waiter that finds the queue closed passes the wake-up on. */
#ifdef CLOSE_WAKES_ONE_ONLY
#define PASS_ON_CLOSED(e) skip
#else
#define PASS_ON_CLOSED(e) wakeHolding(e, false)
#endif

/* limit.givesUp(): a timed call's deadline passes at any moment and stays
 * passed; a stoppable call gives up once its stop is requested. */
#ifdef STOPPING
#define STOP_CHECK if :: kind == STOPPABLE && stopRequested[_pid] -> passed = true :: else -> skip fi;
#else
#define STOP_CHECK
#endif
#define GIVES_UP \
    if \
    :: kind == TIMED && !passed -> if :: passed = true :: skip fi \
    :: else -> skip \
    fi; \
    STOP_CHECK \
    ASYNC_CHECK

/* An async call's attempt: it gives up (reports stopped) once cancelled, and
 * at its second look, after listing itself, it delists itself again when it
 * can act or is cancelled. A resumption runs the attempt again: it is the
 * first look of a step that takes the side's lock, made once a resumption has
 * been handed to the waiter (own), at any moment after. */
#ifdef ASYNC
#define ASYNC_CHECK if :: kind == ASYNC_OP && cancelled[_pid] -> passed = true :: else -> skip fi;
#define ASYNC_STOPS (kind == ASYNC_OP && cancelled[_pid])
#define RESUMES || (at == PARKED && own[_pid])
#ifdef RESUME_WITHOUT_ATTEMPT
#define RESUMPTION(ready) :: at == PARKED -> own[_pid] = false; assert(ready)  /* takes what it was woken for */
#else
#define RESUMPTION(ready) :: at == PARKED -> own[_pid] = false
#endif
/* STOPS_FIRST: the attempt has been cancelled, and asks that first. A
 * cancelled attempt passes on the wake-up that a signal handed it, while what
 * it was woken for, or the close, is there for the next waiter. */
#ifdef LOOK_BEFORE_CANCEL
#define STOPS_FIRST false
#else
#define STOPS_FIRST ASYNC_STOPS
#endif
#ifdef CANCEL_KEEPS_WAKE_UP
#define STOPPED_PASS_ON(e, ready) skip;
#define STOPPED_END(e, drained) false
#else
#define STOPPED_PASS_ON(e, ready) \
    if :: woken[_pid] && ((ready) || closed) -> wakeHolding(e, false) :: else -> skip fi;
#define STOPPED_END(e, drained) (drained)
#endif
#ifdef ASYNC_NO_RECHECK
#define RECHECKS (kind != ASYNC_OP)
#else
#define RECHECKS true
#endif
#ifdef CLOSING
/* A call that reported stopped, or whose resumption was dropped, ends its
 * coroutine. Without CLOSING the process goes on with its next call, as
 * after any call that gave up: the others' quotas count on its values and
 * its takes. */
#define ASYNC_QUITS (result == NONE && kind == ASYNC_OP)
#else
#define ASYNC_QUITS false
#endif
#else
#define ASYNC_CHECK
#define ASYNC_STOPS false
#define RESUMES
#define RESUMPTION(ready)
#define STOPS_FIRST false
#define STOPPED_PASS_ON(e, ready) skip;
#define STOPPED_END(e, drained) (drained)
#define RECHECKS true
#define ASYNC_QUITS false
#endif

/* A resumption dropped without running (its executor destroyed): under the
 * side's lock it passes the wake-up on when what the side waits for, or the
 * close, is there, and the call completes with nothing. */
#ifdef DROPPED_RESUMPTIONS
#ifdef DROP_NO_PASS_ON
#define DROP_PASS_ON(e, ready) skip
#else
#ifdef DROP_ROOM_IGNORES_CLOSE
#define DROP_PASS_ON(e, ready) \
    if :: woken[_pid] && (e == NOT_FULL -> QUEUED < CAPACITY : (ready) || closed) -> wakeHolding(e, false) \
    :: else -> skip fi
#else
#define DROP_PASS_ON(e, ready) if :: woken[_pid] && ((ready) || closed) -> wakeHolding(e, false) :: else -> skip fi
#endif
#endif
/* With DESTROYED_WAITERS, a waiter still listed when its executor goes (an
 * asio operation at its io_context's shutdown, a coroutine destroyed while it
 * waits) takes itself off the list, holding no wake-up, and passes nothing
 * on. Only in the safety checks: under weak fairness that step, enabled all
 * the while a waiter is parked, would end every wait that nothing else ends.
 * Even so an async waiter stranded on the list can end by it, so the
 * configuration shows only the blocking and stoppable waiters stranded. */
#if defined(LIVENESS) || !defined(DESTROYED_WAITERS)
#define DESTROY_LISTED_STEP(e, END)
#else
#define DESTROY_LISTED_STEP(e, END) \
    :: atomic { at == PARKED && !own[_pid] && MAY_LOCK(e) -> \
           assert(listed[e].on[_pid]); listed[e].on[_pid] = false; listedCount[e]--; result = NONE; END }
#endif
#define DROP_STEP(e, ready, END) \
    :: atomic { at == PARKED && own[_pid] && MAY_LOCK(e) -> \
           own[_pid] = false; DROP_PASS_ON(e, ready); woken[_pid] = false; result = NONE; END } \
    DESTROY_LISTED_STEP(e, END)
#else
#define DROP_STEP(e, ready, END)
#endif

/* A call's start and end, for the stopper: a stoppable call begins with its
 * own event clear and no stop requested. */
#ifdef STOPPING
#define STOPPABLE_BEGINS own[_pid] = false; stopRequested[_pid] = false; inStoppable[_pid] = (kind == STOPPABLE);
#define STOPPABLE_ENDS inStoppable[_pid] = false;
#else
#define STOPPABLE_BEGINS
#define STOPPABLE_ENDS
#endif
#ifdef ASYNC
#ifdef NO_CANCELS
#define CANCELLABLE
#else
#define CANCELLABLE if :: cancellable[_pid] = (kind == ASYNC_OP) :: cancellable[_pid] = false fi;
#endif
#define ASYNC_BEGINS cancelled[_pid] = false; inAsync[_pid] = (kind == ASYNC_OP); CANCELLABLE
/* A call completes with no resumption of it left to run. */
#define ASYNC_ENDS assert(kind != ASYNC_OP || !own[_pid]); inAsync[_pid] = false; cancellable[_pid] = false;
#else
#define ASYNC_BEGINS
#define ASYNC_ENDS
#endif
#define CALL_BEGINS STOPPABLE_BEGINS ASYNC_BEGINS
#define CALL_ENDS STOPPABLE_ENDS ASYNC_ENDS

/* After a take, under the consumers' lock: passes the wake-up on while a
 * value is left or the queue is closed. */
inline passOn() {
#if defined(PASS_ON_ALWAYS)
    wakeHolding(NOT_EMPTY, false)
#elif defined(BATCH_NO_PASS_ON)
    if
    :: kind != BATCH && (QUEUED > 0 || closed) -> wakeHolding(NOT_EMPTY, false)
    :: else -> skip
    fi
#elif !defined(NO_PASS_ON)
    if
    :: QUEUED > 0 || closed -> wakeHolding(NOT_EMPTY, false)
    :: else -> skip
    fi
#else
    skip
#endif
}

#ifdef ROOM_TOLD_UNDER_TAKE_LOCK
#define TAKE_LOCK_GOES_AT_PASS_ON
#define TAKE_LOCK_GOES_AFTER_ROOM LET_GO(NOT_EMPTY);
#else
#define TAKE_LOCK_GOES_AT_PASS_ON LET_GO(NOT_EMPTY);
#define TAKE_LOCK_GOES_AFTER_ROOM
#endif

/* A value taken: once only, and each producer's in order. */
inline received(value) {
    delivered[value]++;
    assert(added[value] && delivered[value] == 1);
    p = value / VALUES;
    assert(value % VALUES >= last[p]);
    last[p] = value % VALUES + 1;
    p = 0;
#ifndef CLOSING
    got++
#endif
}

#ifdef WAIT_ONCE
#define LATE_ARG late
#else
#define LATE_ARG false
#endif

/* A consumer's next call, at its first look: its kind, and whether a batch
 * take asks for two values (second == BATCH). */
inline beginTake() {
    CHOOSE_KIND(ASYNC_CONSUMER(me));
    consumerIn[me] = (kind == BLOCKING);
#ifdef CLOSING
    second = (kind == BATCH -> BATCH : NONE);
#else
    second = (kind == BATCH && got + 1 < QUOTA -> BATCH : NONE);  /* within its quota */
#endif
    passed = (kind == TRY);
    CALL_BEGINS
    at = LOOK
}

/* The end of a take, made in the step that ends it: the values it took, then
 * the consumer's return, or its next call. */
inline endTake() {
    CALL_ENDS
    consumerIn[me] = false;
    if
    :: result == CLOSED || ASYNC_QUITS -> at = QUIT
    :: result == NONE && !ASYNC_QUITS -> skip
    :: else ->
        received(result);
        if
        :: second != NONE -> received(second)
        :: else -> skip
        fi
    fi;
    result = 0; second = 0; kind = 0; passed = false;  /* forget what no later step reads */
    if
    :: at == QUIT -> finished++
#ifndef CLOSING
    :: got == QUOTA -> at = QUIT; finished++
#endif
#if defined(WAIT_ONCE) && defined(GATED)
    :: else -> at = QUIT; finished++  /* one take each */
#else
    :: else -> at = START
#endif
    fi
}

/* After a take has published taken, holding the consumers' lock: the
 * pass-on, unless it would signal nobody (the count of waiters is exact
 * under the lock), and then the producers. */
#define AFTER_TAKE \
    if \
    :: WAITERS(NOT_EMPTY) == 0 -> TAKE_LOCK_GOES_AT_PASS_ON at = ROOM_CHECK \
    :: else -> at = PASS_ON \
    fi

/* Ends the call where the step has ended it (at == DONE). */
#define FINISH_TAKE if :: at == DONE -> endTake() :: else -> skip fi

/* dequeue, tryDequeue, dequeueFor, the stoppable dequeue and the batch take,
 * one call after another: result is a value, NONE or CLOSED; a batch take
 * may take a second value into second. */
proctype Consumer(byte me) {
    byte got = 0, kind, result, second, at = START, p;
    bool passed, told;
    byte last[PRODUCERS];  /* the next sequence number expected from each producer */
#ifdef WAIT_ONCE
    bool signalled, sigLate, late;
#endif
    do
    /* The first look of a call, or a look with the lock held: after the
     * second look found a value, or after a wait. The spin and the look
     * before it change nothing where the lock was taken in this step, so
     * the look that finds the caller blocked is the one after the spin. */
    :: atomic { (at == LOOK || at == START RESUMES) && MAY_LOCK(NOT_EMPTY) ->
        if
        :: at == START -> beginTake()
        RESUMPTION(QUEUED > 0)
        :: else -> skip
        fi;
        TAKE_LOCK(NOT_EMPTY);
        CHECK_WAKE(QUEUED > 0)
        if
        :: STOPS_FIRST && !STOPPED_END(NOT_EMPTY, closed && QUEUED == 0) ->
            STOPPED_PASS_ON(NOT_EMPTY, QUEUED > 0) LET_GO(NOT_EMPTY); result = NONE; at = DONE
        :: QUEUED > 0 && !STOPS_FIRST ->
            assert(!ASYNC_STOPS);  /* nothing changes hands once the call is cancelled */
            result = q[taken % SLOTS];
            if
            :: second == BATCH && QUEUED > 1 -> second = q[(taken + 1) % SLOTS]
            :: else -> second = NONE
            fi;
#if CAPACITY == 0
            taken = taken + (second != NONE -> 2 : 1);
            if
            :: kind != BATCH || WAITERS(NOT_EMPTY) == 0 -> passOn(); LET_GO(NOT_EMPTY); at = DONE
            :: else -> at = PASS_ON  /* a batch take's look at pushed was this step's */
            fi
#elif defined(ROOM_CHECK_BEFORE_PUBLISH)
            at = ROOM_CHECK
#else
            if
            :: kind != BATCH -> taken++; PUBLISHED(NOT_FULL) AFTER_TAKE
            :: else -> at = PUBLISH  /* its look at pushed was this step's */
            fi
#endif
        :: else ->
            if
            :: closed -> PASS_ON_CLOSED(NOT_EMPTY); LET_GO(NOT_EMPTY); result = CLOSED; at = DONE
            :: else ->
                GIVES_UP
                if
                :: passed -> LET_GO(NOT_EMPTY); result = NONE; at = DONE
                :: else -> at = REGISTER
                fi
            fi
        fi;
        woken[_pid] = false;  /* used, passed on, or of no use any more */
        FINISH_TAKE
       }
    :: atomic { at == REGISTER -> register(NOT_EMPTY); at = SECOND_LOOK }
    :: atomic { at == SECOND_LOOK ->
#ifdef LOOK_BEFORE_REGISTER
        BLOCKED(NOT_EMPTY)
#else
        if
        :: RECHECKS && (QUEUED > 0 || ASYNC_STOPS) -> unregister(NOT_EMPTY); at = LOOK
        :: else -> BLOCKED(NOT_EMPTY)
        fi
#endif
       }
    WAIT_STEPS(NOT_EMPTY)
    DROP_STEP(NOT_EMPTY, QUEUED > 0, endTake())
#if CAPACITY > 0 && (defined(BATCHES) || defined(ROOM_CHECK_BEFORE_PUBLISH))
    :: atomic { at == PUBLISH ->
        taken = taken + (second != NONE -> 2 : 1);
        PUBLISHED(NOT_FULL)
#ifdef ROOM_CHECK_BEFORE_PUBLISH
        at = PASS_ON
#else
        AFTER_TAKE
#endif
       }
#endif
#if CAPACITY > 0 || defined(BATCHES)
    :: atomic { at == PASS_ON ->
        passOn();
#if CAPACITY == 0
        LET_GO(NOT_EMPTY);
        endTake()
#else
        TAKE_LOCK_GOES_AT_PASS_ON
#ifdef ROOM_CHECK_BEFORE_PUBLISH
        if
        :: told || LOOKS_AT_LISTED -> at = ROOM_SET
        :: else -> endTake()
        fi
#else
        at = ROOM_CHECK
#endif
#endif
       }
#endif
#if CAPACITY > 0
    /* endTake()'s last step, with the consumers' lock let go: wake() of the
     * producers' side, holding no lock of theirs (its look at registered_, its set and
     * its look at listedCount_, each a step), and the wake of a listed producer
     * under their lock. */
    :: atomic { at == ROOM_CHECK ->
        told = (shared[NOT_FULL] > 0);
        if
        :: !told -> NOBODY_WAITS(NOT_FULL)
        :: else -> skip
        fi;
#ifdef ROOM_CHECK_BEFORE_PUBLISH
        at = PUBLISH
#else
        if
        :: told -> at = ROOM_SET
        :: !told && LOOKS_AT_LISTED -> at = ROOM_LISTED
        :: else -> TAKE_LOCK_GOES_AFTER_ROOM endTake()
        fi
#endif
       }
    :: atomic { at == ROOM_SET ->
        if
        :: told -> LATE(NOT_FULL) setEvent(NOT_FULL, LATE_ARG); told = false
        :: else -> skip
        fi;
        if
        :: LOOKS_AT_LISTED -> at = ROOM_LISTED
        :: else -> TAKE_LOCK_GOES_AFTER_ROOM endTake()
        fi
       }
    :: atomic { at == ROOM_LISTED ->
        told = (listedCount[NOT_FULL] > 0);
        if
        :: told -> at = ROOM_SIGNAL
        :: else -> TAKE_LOCK_GOES_AFTER_ROOM endTake()
        fi
       }
    :: atomic { at == ROOM_SIGNAL && MAY_LOCK(NOT_FULL) ->
        wakeFirstListed(NOT_FULL);
        TAKE_LOCK_GOES_AFTER_ROOM
        told = false;
        endTake()
       }
#endif
    :: at == QUIT -> break
    od
}

/* Appends the call's values (one, or two for a range put of an unbounded
 * queue), and publishes them. */
inline append() {
    q[pushed % SLOTS] = v;
    added[v] = true;
    if
    :: count == 2 -> q[(pushed + 1) % SLOTS] = v + 1; added[v + 1] = true
    :: else -> skip
    fi
}
#define PUBLISH_VALUES pushed = pushed + count; v = v + count; count = 0; PUBLISHED(NOT_EMPTY)

/* A producer's next call, at its first look. v is the next value to put,
 * count how many of the call's values are still to be put. */
inline beginPut() {
    CHOOSE_KIND(ASYNC_PRODUCER(me));
    producerIn[me] = (kind == BLOCKING);
    v = me * VALUES + sequence;
    count = (kind == BATCH && sequence + 1 < VALUES -> 2 : 1);
    passed = (kind == TRY);
    CALL_BEGINS
    at = LOOK
}

/* The end of a put, made in the step that ends it: the producer's return
 * after its last value or its first put that throws, or its next call (after
 * NONE, of the same value). */
inline endPut() {
    CALL_ENDS
    producerIn[me] = false;
    sequence = v - me * VALUES;  /* past the values put */
    if
    :: result == CLOSED || sequence == VALUES || ASYNC_QUITS -> producersDone++; finished++; at = QUIT
    :: else -> at = START
    fi;
    kind = 0; passed = false; spun = false; count = 0; v = 0;  /* forget what no later step reads */
    result = 0
}

/* After a put of a bounded queue has published, holding the producers' lock:
 * passing room on, unless it would signal nobody. */
#define AFTER_PUT \
    if \
    :: WAITERS(NOT_FULL) == 0 -> LET_GO(NOT_FULL); at = HAS_WAITERS \
    :: else -> at = ROOM_PASS \
    fi

/* The end of a put once the consumers are told: a range put of an unbounded
 * queue lets the producers' lock go only now. */
#define PUT_ENDS \
    if \
    :: kind == BATCH -> LET_GO(NOT_FULL) \
    :: else -> skip \
    fi; \
    result = OK; endPut()

/* Ends the call where the step has ended it (at == DONE). */
#define FINISH_PUT if :: at == DONE -> endPut() :: else -> skip fi

/* enqueue, tryEnqueue, enqueueFor, the stoppable enqueue and the range put,
 * one call after another: result is OK, NONE or CLOSED. */
proctype Producer(byte me) {
    byte sequence = 0, kind, result, at = START, v, count;
    bool passed, spun, wake, held;
#ifdef WAIT_ONCE
    bool signalled, sigLate, late;
#endif
#ifdef GATED
    atomic { gateOpen || event[NOT_EMPTY].waiters == CONSUMERS -> gateOpen = true };
#endif
    do
    /* As a consumer's look; a range put of a bounded queue that goes on
     * for the rest of its values holds the lock already, and lets it go for
     * the spin. */
    :: atomic { (at == LOOK || at == START RESUMES) && MAY_LOCK(NOT_FULL) ->
        if
        :: at == START -> beginPut()
        RESUMPTION(HAS_ROOM)
        :: else -> skip
        fi;
        held = (lock[NOT_FULL] == ME);
        TAKE_LOCK(NOT_FULL);
        CHECK_WAKE(HAS_ROOM)
        if
        :: STOPS_FIRST && !STOPPED_END(NOT_FULL, closed) ->
            STOPPED_PASS_ON(NOT_FULL, HAS_ROOM) LET_GO(NOT_FULL); result = NONE; at = DONE
        :: HAS_ROOM && !STOPS_FIRST ->
            assert(!ASYNC_STOPS);  /* nothing changes hands once the call is cancelled */
#if CAPACITY > 0
            if
            :: kind == BATCH -> at = RANGE
            :: else ->
                append();
#ifdef CHECK_BEFORE_PUBLISH
                at = HAS_WAITERS
#else
                PUBLISH_VALUES;
                AFTER_PUT
#endif
            fi
#else
            append();
#ifdef CHECK_BEFORE_PUBLISH
            at = HAS_WAITERS
#else
            PUBLISH_VALUES;
            if
            :: kind != BATCH -> LET_GO(NOT_FULL)
            :: else -> skip  /* a range put wakes consumers holding the lock */
            fi;
            at = HAS_WAITERS
#endif
#endif
        :: else ->
            if
            :: closed -> PASS_ON_CLOSED(NOT_FULL); LET_GO(NOT_FULL); result = CLOSED; at = DONE
#if CAPACITY > 0
            :: else ->
                GIVES_UP
                if
                :: passed -> at = LAST_LOOK
                :: !passed && !spun && held -> spun = true; LET_GO(NOT_FULL)  /* the spin */
                :: else -> spun = true; at = REGISTER
                fi
#endif
            fi
        fi;
        held = false;
        woken[_pid] = false;
        FINISH_PUT
       }
#if CAPACITY > 0
    :: atomic { at == REGISTER -> register(NOT_FULL); at = SECOND_LOOK }
    :: atomic { at == SECOND_LOOK ->
#ifdef LOOK_BEFORE_REGISTER
        BLOCKED(NOT_FULL)
#else
        if
        :: RECHECKS && (HAS_ROOM || ASYNC_STOPS) -> unregister(NOT_FULL); at = LOOK
        :: else -> BLOCKED(NOT_FULL)
        fi
#endif
       }
    WAIT_STEPS(NOT_FULL)
    DROP_STEP(NOT_FULL, HAS_ROOM, endPut())
#if defined(MIXED) || defined(ASYNC)
    /* A put about to give up looks at taken once more, holding the
     * consumers' lock inside its own. */
    :: atomic { at == LAST_LOOK && MAY_LOCK(NOT_EMPTY) ->
        if
        :: HAS_ROOM ->
            assert(!ASYNC_STOPS);
            append();
#ifdef CHECK_BEFORE_PUBLISH
            at = HAS_WAITERS
#else
            PUBLISH_VALUES;
            AFTER_PUT
#endif
        :: else -> LET_GO(NOT_FULL); result = NONE; endPut()
        fi
       }
#endif
#ifdef BATCHES
    /* A range put of a bounded queue, holding both locks: it puts what there
     * is room for, passes room left on, and wakes a consumer. */
    :: atomic { at == RANGE && MAY_LOCK(NOT_EMPTY) ->
        do
        :: count > 0 && QUEUED < CAPACITY ->
            q[pushed % SLOTS] = v; added[v] = true; pushed++; v++; count--
        :: else -> break
        od;
#ifndef NO_PASS_ON_ROOM
        if
        :: QUEUED < CAPACITY -> wakeHolding(NOT_FULL, false)
        :: else -> skip
        fi;
#endif
        wakeHolding(NOT_EMPTY, false);
        if
        :: count == 0 -> LET_GO(NOT_FULL); result = OK; endPut()
        :: else -> spun = false; at = LOOK  /* a new wait for room, holding the lock */
        fi
       }
#endif
    :: atomic { at == ROOM_PASS ->
#ifndef NO_PASS_ON_ROOM
        if
        :: QUEUED < CAPACITY -> wakeHolding(NOT_FULL, false)
        :: else -> skip
        fi;
#endif
        LET_GO(NOT_FULL);
#ifdef CHECK_BEFORE_PUBLISH
        if
        :: wake || LOOKS_AT_LISTED -> at = SET_SHARED
        :: else -> result = OK; endPut()
        fi
#else
        at = HAS_WAITERS
#endif
       }
#endif
    /* the end of put(), with the lock let go (a range put holds it):
     * wake() of the consumers' side, holding no
     * lock of theirs (its look at registered_, its set and its look at listedCount_,
     * each a step), and the wake of a listed consumer under their lock. */
    :: atomic { at == HAS_WAITERS ->
        wake = (shared[NOT_EMPTY] > 0);
        if
        :: !wake -> NOBODY_WAITS(NOT_EMPTY)
        :: else -> skip
        fi;
#ifdef CHECK_BEFORE_PUBLISH
        at = PUBLISH_PUT
#else
        if
        :: wake -> at = SET_SHARED
        :: !wake && LOOKS_AT_LISTED -> at = LISTED_LOOK
        :: else -> PUT_ENDS
        fi
#endif
       }
    :: atomic { at == SET_SHARED ->
        if
        :: wake -> LATE(NOT_EMPTY) setEvent(NOT_EMPTY, LATE_ARG); wake = false
        :: else -> skip
        fi;
        if
        :: LOOKS_AT_LISTED -> at = LISTED_LOOK
        :: else -> PUT_ENDS
        fi
       }
    :: atomic { at == LISTED_LOOK ->
        wake = (listedCount[NOT_EMPTY] > 0);
        if
        :: wake -> at = WAKE
        :: else -> PUT_ENDS
        fi
       }
#ifdef CHECK_BEFORE_PUBLISH
    :: atomic { at == PUBLISH_PUT ->
        PUBLISH_VALUES;
#if CAPACITY > 0
        at = ROOM_PASS
#else
        if
        :: kind != BATCH -> LET_GO(NOT_FULL)
        :: else -> skip
        fi;
        if
        :: wake || LOOKS_AT_LISTED -> at = SET_SHARED
        :: else -> PUT_ENDS
        fi
#endif
       }
#endif
    :: atomic { at == WAKE && MAY_LOCK(NOT_EMPTY) ->
        wakeFirstListed(NOT_EMPTY);
        wake = false;
        PUT_ENDS
       }
    :: at == QUIT -> break
    od
}

#ifdef CLOSING
/* close(): both locks, in the queue's one order; the first close signals
 * both sides. */
#ifdef CLOSE_WITHOUT_TAKE_LOCK
#define MAY_CLOSE (lock[NOT_FULL] == FREE)
#else
#define MAY_CLOSE (lock[NOT_EMPTY] == FREE && lock[NOT_FULL] == FREE)
#endif
proctype Closer() {
#ifdef GATED
    producersDone == PRODUCERS;
#endif
#ifdef ASKS_TO_CLOSE
    closeAsked = true;
#endif
    atomic {
        MAY_CLOSE ->
        closed = true;
        wakeHolding(NOT_EMPTY, false);
        wakeHolding(NOT_FULL, false);
        closeAsked = false
    }
}
#endif

#ifdef STOPPING
/* Requests the stop of a stoppable call at any moment; its callback sets the
 * call's own event. Never ends: waiting here is a valid end. */
#define STOP(unused, k, unused2) \
    :: atomic { inStoppable[k] && !stopRequested[k] -> stopRequested[k] = true; own[k] = true }
proctype Stopper() {
end:
    do
    EACH_WAITER(STOP, 0, 0)
    od
}
#endif

#ifdef ASYNC
/* Cancels async calls at any moment: a call that is cancellable (that was
 * chosen as it started: one that is not shows as stranded when nothing else
 * can end it), at most once a call and CANCELS times in all (a process that
 * goes on after a stopped call, without CLOSING, could otherwise be cancelled
 * forever, taking its side's lock each time). It sets the call's cancelled
 * flag, and then, in a step of its own under the side's lock, delists the
 * waiter if it is listed and hands it a resumption; the cancellations of
 * different calls, on threads of their own, may fall between each other's
 * two steps. A call that ends meanwhile takes its cancellation handler with
 * it, as ~stop_callback and the completion of an asio operation do: the next
 * call of the same process starts uncancelled, and the second step finds it
 * so. Never ends: waiting here is a valid end. */
#ifdef CANCEL_RESUMES_ALWAYS
#define CANCEL_ELSE(k) :: else -> own[k] = cancelled[k]  /* a resumption whether it was listed or not */
#else
#define CANCEL_ELSE(k) :: else -> skip
#endif
#define CANCEL(unused, k, unused2) \
    :: atomic { left > 0 && cancellable[k] && !cancelled[k] -> cancelled[k] = true; pending[k] = true; left-- } \
    :: atomic { pending[k] && MAY_LOCK(SIDE_OF(k)) -> \
           if \
           :: cancelled[k] && listed[SIDE_OF(k)].on[k] && !CANCEL_WITHOUT_RESUME -> \
              listed[SIDE_OF(k)].on[k] = false; listedCount[SIDE_OF(k)]--; own[k] = true \
           CANCEL_ELSE(k) \
           fi; \
           pending[k] = false }
proctype Canceller() {
    byte left = CANCELS;
    bool pending[PIDS];
end:
    do
    EACH_WAITER(CANCEL, 0, 0)
    od
}
#endif

#if defined(STOPPING) || defined(ASYNC)
/* A process ends only after those created after it, so with the stopper or
 * the canceller alive the others count themselves out. */
#define ALL_RETURNED (finished == CONSUMERS + PRODUCERS)
#else
#define ALL_RETURNED (_nr_pr == 1)
#endif

init {
    byte i;
    atomic {
        /* Both events are created signalled. */
        event[NOT_EMPTY].pending = true;
        event[NOT_FULL].pending = true;
        for (i : 0 .. CONSUMERS - 1) { run Consumer(i) }
        for (i : 0 .. PRODUCERS - 1) { run Producer(i) }
#ifdef CLOSING
        run Closer();
#endif
#if defined(STOPPING) && !defined(NO_STOPS)
        run Stopper();
#endif
#if defined(ASYNC) && !defined(NO_CANCELS)
        run Canceller();
#endif
    }
    ALL_RETURNED;  /* every thread has returned: none is stuck */
    for (i : taken .. pushed - 1) { delivered[q[i % SLOTS]]++ }  /* still queued */
    for (i : 0 .. TOTAL - 1) {
        assert(delivered[i] == added[i]);  /* nothing lost, nothing taken twice */
#ifndef CLOSING
        assert(added[i]);
#endif
    }
}

#ifdef LIVENESS
/* Once a value is queued, a blocking dequeue returns; once there is room, a
 * blocking enqueue returns. */
ltl dequeueReturns { [] ((consumerIn[0] && pushed > taken) -> <> !consumerIn[0]) }
ltl enqueueReturns { [] ((producerIn[0] && HAS_ROOM) -> <> !producerIn[0]) }
#ifdef STOPPING
/* Once its stop is requested, the first consumer's stoppable call returns. */
ltl stopEndsWait { [] (stopRequested[1] -> <> !inStoppable[1]) }
#endif
#ifdef ASYNC
/* Once a value is queued, the first async consumer's call completes; once
 * there is room, the first async producer's; and once cancelled, the first
 * async consumer's call completes. */
ltl asyncTakeReturns {
    [] ((inAsync[FIRST_ASYNC_CONSUMER] && pushed > taken) -> <> !inAsync[FIRST_ASYNC_CONSUMER]) }
ltl asyncPutReturns {
    [] ((inAsync[FIRST_ASYNC_PRODUCER] && HAS_ROOM) -> <> !inAsync[FIRST_ASYNC_PRODUCER]) }
ltl cancelEndsCall {
    [] ((inAsync[FIRST_ASYNC_CONSUMER] && cancelled[FIRST_ASYNC_CONSUMER]) ->
        <> !inAsync[FIRST_ASYNC_CONSUMER]) }
#endif
#endif

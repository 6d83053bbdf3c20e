/* The wake-up protocol of BQueue<T> (queue/include/mpd/queue/BQueue.h), for spin.
 *
 * What is modelled: the queue's length, its closed flag, and the two
 * auto-reset events (consumers wait on NOT_EMPTY, the full producers of a
 * bounded queue on NOT_FULL), with the event semantics the platform layer
 * promises: a set with no waiter stays pending, a set while a signal is
 * pending changes nothing, a reset clears it, a set with waiters releases
 * exactly one of them, and a wait consumes a pending signal and returns at
 * once. A timed wait may also end by timing out, at any moment, and after a
 * timed wait the deadline may or may not have passed (the kernel's timer may
 * end a wait a little early).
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
 * One holding of the queue's lock is one atomic step: inside it the code
 * reads and writes the queue's state and makes at most one call on each
 * event, so every interleaving of another thread's wait with it is the same
 * as that wait coming wholly before or wholly after it.
 *
 * Values are numbers that say which producer put them and in which order
 * (producer * VALUES + sequence); the container is a ring buffer.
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
 *                         closed: true for one consumer and one producer,
 *                         and for two consumers that both wait before any
 *                         put (GATED). Not for three: two puts release two
 *                         of them, and the first take passes the wake-up on
 *                         for the value left, to the third, which may then
 *                         find it gone
 *   GATED                 producers start only once every consumer waits, and
 *                         the closer once they have finished (with WAIT_ONCE:
 *                         two consumers, one take each)
 *   LIVENESS              compile the LTL properties (pan -a -f -N name)
 *   LAZY_EVENTS           both events with the POSIX backend's semantics
 *   STOPPING              (with MIXED) takes and puts may also be stoppable:
 *                         such a call waits on an event of its own, listed on
 *                         the side, and a stopper may request its stop at any
 *                         moment, which sets that event; every set of a
 *                         side's event also wakes one listed waiter
 *
 * The protocol as built, and ways to break each of its rules:
 *   ORIGINAL              the first design: no pass-on in dequeue (checked
 *                         without CLOSING: it had no close)
 *   NO_RESET              no reset between the check and the wait
 *   SET_OUTSIDE_LOCK      a put sets NOT_EMPTY after releasing the lock
 *   NO_PASS_ON            a take never passes the wake-up on
 *   PASS_ON_ALWAYS        a take passes it on even when it took the last value
 *   NO_PASS_ON_ROOM       a put never passes room on to the next full producer
 *   CLOSE_WAKES_ONE_ONLY  a waiter that finds the queue closed leaves without
 *                         passing the wake-up on
 *   SIGNAL_SKIPS_LISTED   (with STOPPING) a set of a side's event wakes only
 *                         the waiters of the shared event
 *   BATCHES               (with MIXED) takes and puts may also be batches:
 *                         a batch take takes up to two values in one holding
 *                         of the lock, a range put puts the producer's next
 *                         two values, as many in each holding as there is
 *                         room for, waiting for room for the rest
 *   BATCH_NO_PASS_ON      (with BATCHES) a batch take never passes the
 *                         wake-up on
 *   NO_STOPS              (with STOPPING) no stop is ever requested, so only
 *                         the queue can end a stoppable wait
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

#define TOTAL (PRODUCERS * VALUES)
#if CAPACITY == 0
#define SLOTS TOTAL
#define HAS_ROOM (!closed)
#else
#define SLOTS CAPACITY
#define HAS_ROOM (!closed && size < CAPACITY)
#endif

#define NOT_EMPTY 0
#define NOT_FULL 1
#define MAX_PIDS 12

/* Outcomes of a call, and its kind. */
#define NONE 255
#define CLOSED 254
#define OK 253
#define BLOCKING 0
#define TRY 1
#define TIMED 2
#define STOPPABLE 3
#define BATCH 4

typedef Event {
    bool pending;
    bool blocked[MAX_PIDS];
    byte waiters
};
Event event[2];

byte q[SLOTS];
byte head;
byte size;
bool closed;
byte taken[TOTAL];
bool added[TOTAL];
byte producersDone;
byte finished;  /* producers and consumers that have returned */
bool gateOpen;
bool consumerIn[CONSUMERS];  /* inside a blocking dequeue */
bool producerIn[PRODUCERS];  /* inside a blocking enqueue */

/* Stoppable calls, by process: each one's own event, whether it is listed on
 * a side, whether it is inside a stoppable call, and whether its stop has
 * been requested. */
typedef Listing {
    bool on[MAX_PIDS]
};
Listing listed[2];
bool own[MAX_PIDS];
bool inStoppable[MAX_PIDS];
bool stopRequested[MAX_PIDS];

/* The events. setEvent and resetEvent run inside an atomic step. */
#define RELEASE(e, k) :: event[e].blocked[k] -> event[e].blocked[k] = false; event[e].waiters--

/* Wakes one listed waiter of the side, if any: any of them, which covers
 * the code's first-listed choice. */
#define WAKE_LISTED(e, k) :: listed[e].on[k] -> listed[e].on[k] = false; own[k] = true
inline wakeListed(e) {
    if
    WAKE_LISTED(e, 0) WAKE_LISTED(e, 1) WAKE_LISTED(e, 2) WAKE_LISTED(e, 3)
    WAKE_LISTED(e, 4) WAKE_LISTED(e, 5) WAKE_LISTED(e, 6) WAKE_LISTED(e, 7)
    WAKE_LISTED(e, 8) WAKE_LISTED(e, 9) WAKE_LISTED(e, 10) WAKE_LISTED(e, 11)
    :: else -> skip
    fi
}

inline setEvent(e) {
#if CAPACITY == 0
    if
    :: e == NOT_FULL -> skip  /* an unbounded queue's producers have no event */
    :: else ->
#endif
#ifdef LAZY_EVENTS
    event[e].pending = true  /* the sleeper it wakes takes it later */
#else
    if
    :: event[e].waiters == 0 -> event[e].pending = true
    RELEASE(e, 0) RELEASE(e, 1) RELEASE(e, 2) RELEASE(e, 3) RELEASE(e, 4) RELEASE(e, 5)
    RELEASE(e, 6) RELEASE(e, 7) RELEASE(e, 8) RELEASE(e, 9) RELEASE(e, 10) RELEASE(e, 11)
    fi
#endif
#if CAPACITY == 0
    fi
#endif
#if defined(STOPPING) && !defined(SIGNAL_SKIPS_LISTED)
    ; wakeListed(e)
#endif
}

inline resetEvent(e) {
#ifndef NO_RESET
    event[e].pending = false
#else
    skip
#endif
}

/* Waits, holding no lock; signalled tells whether it ended by a signal. */
inline waitEvent(e, timed, signalled) {
    atomic {
        if
        :: event[e].pending -> event[e].pending = false; signalled = true
        :: else -> event[e].blocked[_pid] = true; event[e].waiters++; signalled = false
        fi
    }
    if
    :: signalled -> skip
#ifdef LAZY_EVENTS
    :: else ->
        atomic {
            if
            :: event[e].pending -> signalled = true  /* woken, and the signal still there */
            :: timed -> signalled = event[e].pending  /* the last attempt */
            fi;
            event[e].pending = false;
            event[e].blocked[_pid] = false;
            event[e].waiters--
        }
#else
    :: else ->
        if
        :: !event[e].blocked[_pid] -> signalled = true
        :: atomic {  /* timed out */
               timed && event[e].blocked[_pid] ->
               event[e].blocked[_pid] = false; event[e].waiters--
           }
        fi
#endif
    fi
}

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

/* awaitTurn's check when the caller cannot proceed: closed (pass the wake-up
 * on), the deadline passed, or reset and go on to wait. */
#ifdef CLOSE_WAKES_ONE_ONLY
#define PASS_ON_CLOSED(e) skip
#else
#define PASS_ON_CLOSED(e) setEvent(e)
#endif

#ifdef STOPPING
/* A stoppable call gives up once its stop is requested, and enlists instead
 * of resetting the shared event; the next holding of the lock delists it. */
#define STOP_CHECK if :: kind == STOPPABLE && stopRequested[_pid] -> passed = true :: else -> skip fi;
#define PREPARE_WAIT(e) if :: kind == STOPPABLE -> listed[e].on[_pid] = true :: else -> resetEvent(e) fi
#define DELIST(e) listed[e].on[_pid] = false;
#define WAIT(e, kind, signalled)                                            \
    if                                                                     \
    :: kind == STOPPABLE -> atomic { own[_pid] -> own[_pid] = false }      \
    :: else -> waitEvent(e, kind == TIMED, signalled)                      \
    fi
#else
#define STOP_CHECK
#define PREPARE_WAIT(e) resetEvent(e)
#define DELIST(e)
#define WAIT(e, kind, signalled) waitEvent(e, kind == TIMED, signalled)
#endif

#define CANNOT_PROCEED(e)                                                  \
    if                                                                     \
    :: closed -> PASS_ON_CLOSED(e); result = CLOSED; break                 \
    :: else ->                                                             \
        if                                                                 \
        :: kind == TIMED && !passed -> if :: passed = true :: skip fi      \
        :: else -> skip                                                    \
        fi;                                                                \
        STOP_CHECK                                                         \
        if                                                                 \
        :: passed -> result = NONE; break                                  \
        :: else -> PREPARE_WAIT(e)                                         \
        fi                                                                 \
    fi

/* A call's start and end, for the stopper: a stoppable call begins with its
 * own event clear and no stop requested. */
#ifdef STOPPING
#define CALL_BEGINS atomic { own[_pid] = false; stopRequested[_pid] = false; inStoppable[_pid] = (kind == STOPPABLE) };
#define CALL_ENDS ; inStoppable[_pid] = false
#else
#define CALL_BEGINS
#define CALL_ENDS
#endif

/* dequeue, tryDequeue, dequeueFor, and the batch take: result is a value,
 * NONE or CLOSED. second is BATCH on the way in when the call may take two
 * values, and on the way out the second value, or NONE. */
inline take(kind, result, second, passed, signalled) {
    passed = (kind == TRY);
    signalled = false;
    CALL_BEGINS
    do
    :: atomic {
        DELIST(NOT_EMPTY)
#ifdef WAIT_ONCE
        assert(!signalled || size > 0 || closed);
#endif
        if
        :: size > 0 ->
            result = q[head];
            head = (head + 1) % SLOTS;
            size--;
#ifdef BATCHES
            if
            :: second == BATCH && size > 0 ->  /* asked for two */
                second = q[head];
                head = (head + 1) % SLOTS;
                size--
            :: else -> second = NONE
            fi;
#endif
#if defined(PASS_ON_ALWAYS)
            setEvent(NOT_EMPTY);
#elif defined(BATCH_NO_PASS_ON)
            if
            :: kind != BATCH && (size > 0 || closed) -> setEvent(NOT_EMPTY)
            :: else -> skip
            fi;
#elif !defined(NO_PASS_ON)
            if
            :: size > 0 || closed -> setEvent(NOT_EMPTY)
            :: else -> skip
            fi;
#endif
            setEvent(NOT_FULL);
            break
        :: else -> CANNOT_PROCEED(NOT_EMPTY)
        fi
    }
    WAIT(NOT_EMPTY, kind, signalled)
    od
    CALL_ENDS
}

/* enqueue, tryEnqueue, enqueueFor of value, and the range put of value and,
 * where more is set, value + 1: result is OK, NONE or CLOSED. A range put
 * that found room for its first value only goes on for the second without
 * waiting first (again). */
inline put(kind, value, more, result, passed, signalled, again) {
    passed = (kind == TRY);
    signalled = false;
    CALL_BEGINS
    do
    :: atomic {
        DELIST(NOT_FULL)
#if defined(WAIT_ONCE) && CAPACITY > 0
        assert(!signalled || HAS_ROOM || closed);
#endif
        if
        :: HAS_ROOM ->
            q[(head + size) % SLOTS] = value;
            size++;
            added[value] = true;
#ifdef BATCHES
            if
            :: more && HAS_ROOM ->
                value++;
                q[(head + size) % SLOTS] = value;
                size++;
                added[value] = true;
                more = false
            :: more && !HAS_ROOM -> value++; again = true
            :: else -> skip
            fi;
#endif
#ifndef SET_OUTSIDE_LOCK
            setEvent(NOT_EMPTY);
#endif
#if CAPACITY > 0 && !defined(NO_PASS_ON_ROOM)
            if
            :: size < CAPACITY -> setEvent(NOT_FULL)
            :: else -> skip
            fi;
#endif
            if
            :: again -> more = false  /* the rest in the next holding */
            :: else -> result = OK; break
            fi
        :: else -> CANNOT_PROCEED(NOT_FULL)
        fi
    }
    if
    :: again -> again = false
    :: else -> WAIT(NOT_FULL, kind, signalled)
    fi
    od
    CALL_ENDS;
#ifdef SET_OUTSIDE_LOCK
    if
    :: result == OK -> atomic { setEvent(NOT_EMPTY) }
    :: else -> skip
    fi
#endif
}

proctype Producer(byte me) {
    byte sequence = 0, kind, result, passed, signalled, v;
    bool more, again;
#ifdef GATED
    atomic { gateOpen || event[NOT_EMPTY].waiters == CONSUMERS -> gateOpen = true };
#endif
    do
    :: sequence == VALUES -> break
    :: else ->
        chooseKind(kind);
        producerIn[me] = (kind == BLOCKING);
        v = me * VALUES + sequence;
        more = (kind == BATCH && sequence + 1 < VALUES);
        put(kind, v, more, result, passed, signalled, again);
        producerIn[me] = false;
        kind = 0; passed = 0; signalled = 0; more = 0;  /* forget what no later step reads */
        if
        :: result == OK -> sequence = v - me * VALUES + 1  /* v: the last value put */
        :: result == CLOSED -> break
        :: result == NONE -> skip  /* try again with the same value */
        fi;
        result = 0; v = 0
    od;
    atomic { producersDone++; finished++ }
}

/* A value taken: once only, and each producer's in order. */
inline received(value) {
    taken[value]++;
    assert(added[value] && taken[value] == 1);
    p = value / VALUES;
    assert(value % VALUES >= last[p]);
    last[p] = value % VALUES + 1;
    p = 0;
#ifndef CLOSING
    got++
#endif
}

proctype Consumer(byte me) {
    byte got = 0, kind, result, second, passed, signalled, p;
    byte last[PRODUCERS];  /* the next sequence number expected from each producer */
    do
#ifndef CLOSING
    :: got == QUOTA -> break
#endif
    :: else ->
        chooseKind(kind);
        consumerIn[me] = (kind == BLOCKING);
#ifdef CLOSING
        second = (kind == BATCH -> BATCH : NONE);
#else
        second = (kind == BATCH && got + 1 < QUOTA -> BATCH : NONE);  /* within its quota */
#endif
        take(kind, result, second, passed, signalled);
        consumerIn[me] = false;
        kind = 0; passed = 0; signalled = 0;
        if
        :: result == CLOSED -> break
        :: result == NONE -> skip
        :: else ->
            received(result);
            if
            :: second != NONE -> received(second)
            :: else -> skip
            fi
        fi;
        result = 0; second = 0
#if defined(WAIT_ONCE) && defined(GATED)
        ; break  /* one take each */
#endif
    od;
    finished++
}

#ifdef CLOSING
proctype Closer() {
#ifdef GATED
    producersDone == PRODUCERS;
#endif
    atomic {
        if
        :: !closed ->
            closed = true;
            setEvent(NOT_EMPTY);
            setEvent(NOT_FULL)
        :: else -> skip
        fi
    }
}
#endif

#ifdef STOPPING
/* Requests the stop of a stoppable call at any moment; its callback sets the
 * call's own event. Never ends: waiting here is a valid end. */
#define STOP(k) :: atomic { inStoppable[k] && !stopRequested[k] -> stopRequested[k] = true; own[k] = true }
proctype Stopper() {
end:
    do
    STOP(0) STOP(1) STOP(2) STOP(3) STOP(4) STOP(5)
    STOP(6) STOP(7) STOP(8) STOP(9) STOP(10) STOP(11)
    od
}
/* A process ends only after those created after it, so with the stopper
 * alive the others count themselves out. */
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
    }
    ALL_RETURNED;  /* every thread has returned: none is stuck */
    for (i : 0 .. size - 1) { taken[q[(head + i) % SLOTS]]++ }  /* still queued */
    for (i : 0 .. TOTAL - 1) {
        assert(taken[i] == added[i]);  /* nothing lost, nothing taken twice */
#ifndef CLOSING
        assert(added[i]);
#endif
    }
}

#ifdef LIVENESS
/* Once a value is queued, a blocking dequeue returns; once there is room, a
 * blocking enqueue returns. */
ltl dequeueReturns { [] ((consumerIn[0] && size > 0) -> <> !consumerIn[0]) }
ltl enqueueReturns { [] ((producerIn[0] && HAS_ROOM) -> <> !producerIn[0]) }
#ifdef STOPPING
/* Once its stop is requested, the first consumer's stoppable call returns. */
ltl stopEndsWait { [] (stopRequested[1] -> <> !inStoppable[1]) }
#endif
#endif

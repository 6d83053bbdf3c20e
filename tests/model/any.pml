/* The wait on several queues of dequeueAny (queue/include/mpd/queue/detail/
 * AnyTake.h), beside plain consumers of each queue, for spin.
 *
 * Two unbounded queues, each with its producer, its plain consumers
 * (blocking dequeue until the queue is closed and drained) and its closer;
 * and multi-queue consumers that take from queue 0 before queue 1, until both
 * are closed and drained. Each queue has its shared auto-reset event, with
 * the semantics of bqueue.pml (the Windows kernel's, or the POSIX backend's
 * lazier ones with LAZY_EVENTS), and a list of waiters on events of their
 * own: every set of a queue's event also wakes one listed waiter.
 *
 * A multi-queue consumer's round, as the code makes it: for each queue in
 * order, in one holding of its lock, take the waiter off its list (passing on
 * a wake-up from it that it will not use), and take its front value if it
 * has one; then take the waiter off the lists of the queues after the one it
 * took from, passing their wake-ups on. When no queue had a value: list the
 * waiter on each queue that is not closed and drained, looking at each once
 * more in the same holding (a value, or a close since the look, ends the
 * round early), then wait on its own event.
 *
 * Configuration (spin -D...):
 *   VALUES          values that each queue's producer puts
 *   PLAIN           plain consumers of each queue
 *   MULTI           multi-queue consumers
 *   CLOSE_ANYTIME   each queue's closer closes it at any moment (the
 *                   producer stops at its first put after); without it a
 *                   closer closes its queue only once every value of both
 *                   queues has been taken, so a consumer left blocked beside
 *                   a value shows as a deadlock
 *   LAZY_EVENTS     the POSIX backend's event semantics
 * Ways to break the protocol, which spin must catch:
 *   NO_PASS_ON_UNUSED  a multi-queue consumer drops the wake-ups it does not use
 *   NO_RECHECK         it lists itself without looking at the queue again
 *   NO_CLOSE_RECHECK   it passes over a queue that closed since its look, and
 *                      may wait with no queue left to wake it
 */

#ifndef VALUES
#define VALUES 2
#endif
#ifndef PLAIN
#define PLAIN 1
#endif
#ifndef MULTI
#define MULTI 1
#endif

#define QUEUES 2
#define MAX_PIDS 12
#define TOTAL (QUEUES * VALUES)
#define NONE 255
#define CLOSED 254

typedef Event {
    bool pending;
    bool blocked[MAX_PIDS];
    byte waiters
};

typedef Queue {
    byte q[VALUES];
    byte head;
    byte size;
    bool closed;
    Event shared;
    bool listed[MAX_PIDS]
};

Queue Q[QUEUES];
bool own[MAX_PIDS];  /* the multi-queue consumers' own events */
byte taken[TOTAL];
bool added[TOTAL];
byte takenCount;
byte finished;

#define RELEASE(i, k) :: Q[i].shared.blocked[k] -> Q[i].shared.blocked[k] = false; Q[i].shared.waiters--
#define WAKE_LISTED(i, k) :: Q[i].listed[k] -> Q[i].listed[k] = false; own[k] = true

/* A set of queue i's event: one waiter of the shared event, and one listed
 * waiter. Inside an atomic step. */
inline setEvent(i) {
#ifdef LAZY_EVENTS
    Q[i].shared.pending = true;
#else
    if
    :: Q[i].shared.waiters == 0 -> Q[i].shared.pending = true
    RELEASE(i, 0) RELEASE(i, 1) RELEASE(i, 2) RELEASE(i, 3) RELEASE(i, 4) RELEASE(i, 5)
    RELEASE(i, 6) RELEASE(i, 7) RELEASE(i, 8) RELEASE(i, 9) RELEASE(i, 10) RELEASE(i, 11)
    fi;
#endif
    if
    WAKE_LISTED(i, 0) WAKE_LISTED(i, 1) WAKE_LISTED(i, 2) WAKE_LISTED(i, 3)
    WAKE_LISTED(i, 4) WAKE_LISTED(i, 5) WAKE_LISTED(i, 6) WAKE_LISTED(i, 7)
    WAKE_LISTED(i, 8) WAKE_LISTED(i, 9) WAKE_LISTED(i, 10) WAKE_LISTED(i, 11)
    :: else -> skip
    fi
}

/* A wait on queue i's shared event, holding no lock. */
inline waitShared(i) {
    atomic {
        if
        :: Q[i].shared.pending -> Q[i].shared.pending = false; signalled = true
        :: else -> Q[i].shared.blocked[_pid] = true; Q[i].shared.waiters++; signalled = false
        fi
    }
    if
    :: signalled -> skip
#ifdef LAZY_EVENTS
    :: else ->
        atomic {
            Q[i].shared.pending ->
            Q[i].shared.pending = false;
            Q[i].shared.blocked[_pid] = false;
            Q[i].shared.waiters--
        }
#else
    :: else -> !Q[i].shared.blocked[_pid]
#endif
    fi;
    signalled = false
}

/* Removes queue i's front value into v, and passes the wake-up on while a
 * value is left or the queue is closed. Inside an atomic step. */
inline takeFront(i, v) {
    v = Q[i].q[Q[i].head];
    Q[i].head = (Q[i].head + 1) % VALUES;
    Q[i].size--;
    if
    :: Q[i].size > 0 || Q[i].closed -> setEvent(i)
    :: else -> skip
    fi
}

/* A value taken: once only. */
inline received(v) {
    taken[v]++;
    assert(added[v] && taken[v] == 1);
    takenCount++
}

proctype Producer(byte i) {
    byte s = 0;
    do
    :: s == VALUES -> break
    :: else ->
        atomic {
            if
            :: Q[i].closed -> s = VALUES  /* the put throws: stop */
            :: else ->
                Q[i].q[(Q[i].head + Q[i].size) % VALUES] = i * VALUES + s;
                Q[i].size++;
                added[i * VALUES + s] = true;
                setEvent(i);
                s++
            fi
        }
    od;
    finished++
}

proctype Closer(byte i) {
#ifndef CLOSE_ANYTIME
    takenCount == TOTAL;
#endif
    atomic { Q[i].closed = true; setEvent(i) }
}

proctype Plain(byte i) {
    byte v = NONE;
    bool signalled;
    do
    :: atomic {
        if
        :: Q[i].size > 0 -> takeFront(i, v)
        :: else ->
            if
            :: Q[i].closed -> setEvent(i); v = CLOSED
            :: else -> Q[i].shared.pending = false  /* reset */
            fi
        fi
    }
    if
    :: v == CLOSED -> break
    :: v != NONE && v != CLOSED -> received(v); v = NONE
    :: else -> waitShared(i)
    fi
    od;
    finished++
}

/* Takes the waiter off queue i's list; passes on a wake-up from it that it
 * does not use. Inside an atomic step. */
inline delist(i, taking) {
    woken = enlisted[i] && !Q[i].listed[_pid];
    Q[i].listed[_pid] = false;
    enlisted[i] = false;
#ifndef NO_PASS_ON_UNUSED
    if
    :: woken && !(taking) && (Q[i].size > 0 || Q[i].closed) -> setEvent(i)
    :: else -> skip
    fi;
#endif
    woken = false
}

proctype Multi() {
    byte v, i, drained;
    bool woken, enlisted[QUEUES], wasDrained[QUEUES], waiting;
    do
    :: /* one round */
        v = NONE; drained = 0; i = 0;
        do
        :: i == QUEUES -> break
        :: else ->
            atomic {
                delist(i, Q[i].size > 0);
                if
                :: Q[i].size > 0 -> takeFront(i, v)
                :: else ->
                    if
                    :: Q[i].closed -> drained++; wasDrained[i] = true
                    :: else -> wasDrained[i] = false
                    fi
                fi
            }
            i++;
            if
            :: v != NONE -> break
            :: else -> skip
            fi
        od;
        if
        :: v != NONE ->
            /* off the lists of the queues after the one taken from */
            do
            :: i == QUEUES -> break
            :: else -> atomic { delist(i, false) }; i++
            od;
            received(v)
        :: v == NONE && drained == QUEUES -> break
        :: else ->
            i = 0; waiting = true;
            do
            :: i == QUEUES -> break
            :: else ->
                atomic {
#ifndef NO_RECHECK
                    if
                    :: Q[i].size > 0 -> waiting = false
#ifndef NO_CLOSE_RECHECK
                    :: Q[i].closed && !wasDrained[i] -> waiting = false  /* closed since */
#endif
                    :: else -> skip
                    fi;
#endif
                    if
                    :: waiting && !Q[i].closed -> Q[i].listed[_pid] = true; enlisted[i] = true
                    :: else -> skip
                    fi
                }
                if
                :: !waiting -> break
                :: else -> i++
                fi
            od;
            if
            :: waiting -> atomic { own[_pid] -> own[_pid] = false }
            :: else -> skip
            fi
        fi;
        i = 0
    od;
    finished++
}

init {
    byte i, k;
    atomic {
        Q[0].shared.pending = true;  /* events are created signalled */
        Q[1].shared.pending = true;
        for (i : 0 .. QUEUES - 1) {
            k = 0;
            do
            :: k == PLAIN -> break
            :: else -> run Plain(i); k++
            od
        }
        for (k : 1 .. MULTI) { run Multi() }
        for (i : 0 .. QUEUES - 1) { run Producer(i); run Closer(i) }
    }
    finished == QUEUES * (PLAIN + 1) + MULTI;  /* every consumer has returned */
    assert(Q[0].size == 0 && Q[1].size == 0);  /* consumers drain both */
    for (i : 0 .. TOTAL - 1) { assert(taken[i] == added[i]) }
}

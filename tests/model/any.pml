/* The wait on several queues of dequeueAny (queue/include/mpd/queue/detail/
 * AnyTake.h), beside plain consumers of each queue, for spin.
 *
 * Two unbounded queues, each with its producer, its plain consumers
 * (blocking dequeue until the queue is closed and drained) and its closer;
 * and multi-queue consumers that take from queue 0 before queue 1, until both
 * are closed and drained. Each queue has the counters its producers and
 * consumers publish (pushed, taken), its consumers' lock, its shared
 * auto-reset event with the count of registered waiters, with the semantics
 * and the protocol of bqueue.pml (the Windows kernel's events, or the POSIX
 * backend's lazier ones with LAZY_EVENTS), and a list of waiters on events of
 * their own: every signal of a queue also wakes one listed waiter, taking it
 * off the list. A put publishes, then looks at the count of registered
 * waiters and sets the shared event if there is one, holding no lock of the
 * consumers, then looks at the count of listed ones and, if there is one,
 * wakes it under the consumers' lock; a plain consumer resets the shared
 * event, registers and looks again before it waits. The steps are cut as in
 * bqueue.pml: each look at pushed, each look at a count of waiters, each set
 * without the lock and each change of a count of waiters (a listing or a
 * delisting) is a step of its own. The producers' lock is left out: a put and a close
 * each hold it for one step. A plain consumer's spin before its first wait
 * changes nothing here, as in bqueue.pml; dequeueAny does not spin.
 *
 * A multi-queue consumer's round, as the code makes it: for each queue in
 * order, holding its consumers' lock, look for a value, take the waiter off
 * the queue's list (passing on a wake-up from it that it will not use), and
 * take the front value if there was one; then take the waiter off the lists
 * of the queues after the one it took from, passing their wake-ups on. When
 * no queue had a value: list the waiter on each queue that is not closed and
 * drained, and look at it once more in the same holding (a value, or a
 * close since the look, ends the round early), then wait on its own event.
 * Each call makes a new event.
 *
 * Configuration (spin -D...):
 *   VALUES          values that each queue's producer puts
 *   PLAIN           plain consumers of each queue
 *   PLAIN_ON        how many of the queues, from queue 0, have plain
 *                   consumers: 2 (both, the default) or 1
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
#ifndef PLAIN_ON
#define PLAIN_ON 2
#endif

#define QUEUES 2
/* The consumers, which may wait, have pids 1 to WAITING_PIDS (the plain ones
 * first); EACH_WAITER(M, i) is M(i, k) for each such pid k. */
#define WAITING_PIDS (PLAIN_ON * PLAIN + MULTI)
#define PIDS (WAITING_PIDS + 1)
#define EACH_1(M, i) M(i, 1)
#define EACH_2(M, i) EACH_1(M, i) M(i, 2)
#define EACH_3(M, i) EACH_2(M, i) M(i, 3)
#define EACH_4(M, i) EACH_3(M, i) M(i, 4)
#define EACH_5(M, i) EACH_4(M, i) M(i, 5)
#define EACH_6(M, i) EACH_5(M, i) M(i, 6)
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
#else
#error "at most six consumers"
#endif
#define TOTAL (QUEUES * VALUES)
#define NONE 255
#define FREE 0
#define ME (_pid + 1)

/* Where a thread is: the step it makes next. */
#define QUIT 0
#define LOOK 1           /* a plain consumer's look, or a put */
#define REGISTER 2
#define SECOND_LOOK 3
#define WAITING 4
#define ASLEEP 5
#define RELOCK 6
#define HAS_WAITERS 7    /* a put: look at registered_ */
#define WAKE 8           /* a put: wake a listed waiter, under the consumers' lock */
#define SET_SHARED 18    /* a put: set the shared event, holding no lock */
#define LISTED_LOOK 19   /* a put: look at listedCount_ */
#define LOOK_AT 9        /* a multi-queue consumer's look at queue i */
#define TAKE 11          /* it takes from queue i, having delisted first */
#define DELIST 12        /* queue i had no value: delist */
#define PASS_UNUSED 13   /* queue i had no value and woke it: pass the wake-up on */
#define LEAVE 14         /* delist from the queues after the one taken from */
#define ENLIST 15        /* list on queue i */
#define ENLIST_LOOK 16   /* look at queue i again */
#define OWN_WAIT 17

typedef Event {
    bool pending;
    bool blocked[PIDS];
    byte waiters
};

typedef Queue {
    byte q[VALUES];
    byte pushed;
    byte taken;
    bool closed;
    byte lock;         /* the consumers' lock: the holder's pid + 1, or FREE */
    Event shared;
    byte sharedWaiters;  /* registered_ */
    bool listed[PIDS];
    byte listedCount     /* listedCount_ */
};

Queue Q[QUEUES];
bool own[PIDS];  /* the multi-queue consumers' own events */
byte delivered[TOTAL];
bool added[TOTAL];
byte takenCount;
byte finished;

#define QUEUED(i) (Q[i].pushed - Q[i].taken)
#define WAITERS(i) (Q[i].sharedWaiters + Q[i].listedCount)
#define MAY_LOCK(i) (Q[i].lock == FREE || Q[i].lock == ME)
#define TAKE_LOCK(i) Q[i].lock = ME
#define LET_GO(i) Q[i].lock = FREE

#define RELEASE(i, k) :: Q[i].shared.blocked[k] -> Q[i].shared.blocked[k] = false; Q[i].shared.waiters--
#define WAKE_LISTED(i, k) :: Q[i].listed[k] -> Q[i].listed[k] = false; Q[i].listedCount--; own[k] = true

/* setEvent on queue i's shared event. Inside an atomic step. */
inline setShared(i) {
#ifdef LAZY_EVENTS
    Q[i].shared.pending = true
#else
    if
    :: Q[i].shared.waiters == 0 -> Q[i].shared.pending = true
    EACH_WAITER(RELEASE, i)
    fi
#endif
}

/* wakeFirstListed() of queue i, under its consumers' lock: the first listed
 * waiter, or any, which covers it. */
inline wakeFirstListed(i) {
    if
    EACH_WAITER(WAKE_LISTED, i)
    :: else -> skip
    fi
}

/* A signal of queue i, under its consumers' lock: one waiter of the shared
 * event if one has registered, and one listed waiter. Inside an atomic step. */
inline wakeHolding(i) {
    if
    :: Q[i].sharedWaiters > 0 -> setShared(i)
    :: else -> skip
    fi;
    wakeFirstListed(i)
}

/* ConsumerSide::passWakeUpOn(): while a value is left or the queue is closed. */
inline passOn(i) {
    if
    :: QUEUED(i) > 0 || Q[i].closed -> wakeHolding(i)
    :: else -> skip
    fi
}

/* Removes queue i's front value into v and passes the wake-up on. Inside an
 * atomic step, holding the lock. */
inline takeFront(i, v) {
    v = Q[i].q[Q[i].taken];
    Q[i].taken++;
    passOn(i)
}

/* A value taken: once only. */
inline received(v) {
    delivered[v]++;
    assert(added[v] && delivered[v] == 1);
    takenCount++;
    v = NONE
}

/* Puts its values one by one with the blocking enqueue. After each, it tells
 * the consumers holding no lock of theirs (wake(): its look at
 * registered_, its set and its look at listedCount_, each a step), and takes their
 * lock only to wake a listed waiter. */
#define NEXT_PUT if :: s == VALUES -> at = QUIT; finished++ :: else -> at = LOOK fi
proctype Producer(byte i) {
    byte s = 0, at = LOOK;
    do
    :: atomic { at == LOOK ->
        if
        :: Q[i].closed -> at = QUIT; finished++  /* the put throws: stop */
        :: else ->
            Q[i].q[Q[i].pushed] = i * VALUES + s;
            added[i * VALUES + s] = true;
            Q[i].pushed++;  /* published */
            s++;
            at = HAS_WAITERS
        fi
       }
    :: atomic { at == HAS_WAITERS -> at = (Q[i].sharedWaiters > 0 -> SET_SHARED : LISTED_LOOK) }
    :: atomic { at == SET_SHARED -> setShared(i); at = LISTED_LOOK }
    :: atomic { at == LISTED_LOOK ->
        if
        :: Q[i].listedCount > 0 -> at = WAKE
        :: else -> NEXT_PUT
        fi
       }
    :: atomic { at == WAKE && MAY_LOCK(i) -> wakeFirstListed(i); NEXT_PUT }
    :: at == QUIT -> break
    od
}

proctype Closer(byte i) {
#ifndef CLOSE_ANYTIME
    takenCount == TOTAL;
#endif
    atomic { Q[i].lock == FREE -> Q[i].closed = true; wakeHolding(i) }
}

/* The steps of a plain consumer's wait on queue i's shared event. */
#ifdef LAZY_EVENTS
#define SLEEP_STEPS(i) \
    :: atomic { at == ASLEEP && Q[i].shared.pending -> \
           Q[i].shared.pending = false; Q[i].shared.blocked[_pid] = false; Q[i].shared.waiters--; \
           at = RELOCK }
#else
#define SLEEP_STEPS(i) \
    :: atomic { at == ASLEEP && !Q[i].shared.blocked[_pid] && MAY_LOCK(i) -> \
           TAKE_LOCK(i); Q[i].sharedWaiters--; at = LOOK }
#endif

/* Blocking dequeue, one call after another, until the queue is closed and
 * drained. */
proctype Plain(byte i) {
    byte v = NONE, at = LOOK;
    do
    :: atomic { at == LOOK && MAY_LOCK(i) ->
        TAKE_LOCK(i);
        if
        :: QUEUED(i) > 0 -> takeFront(i, v); LET_GO(i); received(v)
        :: else ->
            if
            :: Q[i].closed -> wakeHolding(i); LET_GO(i); at = QUIT; finished++  /* the wake-up passed on */
            :: else -> at = REGISTER
            fi
        fi
       }
    /* Reset, then register, in one step: a set between the two comes from
     * a put that looked at registered_ before the registration, and would leave
     * the same state just after it. */
    :: atomic { at == REGISTER -> Q[i].shared.pending = false; Q[i].sharedWaiters++; at = SECOND_LOOK }
    :: atomic { at == SECOND_LOOK ->
        if
        :: QUEUED(i) > 0 -> Q[i].sharedWaiters--; at = LOOK
        :: else -> LET_GO(i); at = WAITING
        fi
       }
    :: atomic { at == WAITING ->
        if
        :: Q[i].shared.pending -> Q[i].shared.pending = false; at = RELOCK
        :: else -> Q[i].shared.blocked[_pid] = true; Q[i].shared.waiters++; at = ASLEEP
        fi
       }
    SLEEP_STEPS(i)
    :: atomic { at == RELOCK && MAY_LOCK(i) -> TAKE_LOCK(i); Q[i].sharedWaiters--; at = LOOK }
    :: at == QUIT -> break
    od
}

/* Takes the waiter off queue i's list, with its lock held. */
#define DELIST_FROM(i) Q[i].listed[_pid] = false; Q[i].listedCount--; enlisted[i] = false
/* A wake-up from queue i that the call does not use. */
#ifdef NO_PASS_ON_UNUSED
#define PASS_ON_UNUSED(i) enlisted[i] = false
#else
#define PASS_ON_UNUSED(i) enlisted[i] = false; passOn(i)
#endif

/* A round from queue 0. */
#define NEW_ROUND i = 0; drained = 0; wasDrained[0] = false; wasDrained[1] = false; at = LOOK_AT
/* After the look at queue i: the next queue, or the end of the round. */
#define NEXT_LOOK \
    i++; \
    if \
    :: i < QUEUES -> at = LOOK_AT \
    :: i == QUEUES && drained == QUEUES -> at = QUIT; finished++ \
    :: i == QUEUES && drained < QUEUES -> i = 0; at = ENLIST \
    fi
/* After the take, the lists of the queues after the one taken from; once
 * off them all, the call returns its value, and the next call makes a new
 * event. */
#define NEXT_LEAVE \
    i++; \
    do \
    :: i < QUEUES && !enlisted[i] -> i++ \
    :: else -> break \
    od; \
    if \
    :: i == QUEUES -> received(v); own[_pid] = false; NEW_ROUND \
    :: else -> at = LEAVE \
    fi
#define NEXT_ENLIST i++; at = (i == QUEUES -> OWN_WAIT : ENLIST)

/* dequeueAny over both queues, one call after another, until both are
 * closed and drained. */
proctype Multi() {
    byte v = NONE, i, drained, at = LOOK_AT;
    bool enlisted[QUEUES], wasDrained[QUEUES];
    do
    /* lookFrom: queue i, holding its lock. */
    :: atomic { at == LOOK_AT && MAY_LOCK(i) ->
        TAKE_LOCK(i);
        if
        :: QUEUED(i) > 0 ->
            if
            :: enlisted[i] && Q[i].listed[_pid] -> DELIST_FROM(i); at = TAKE  /* the value stays */
            :: else -> enlisted[i] = false; takeFront(i, v); LET_GO(i); NEXT_LEAVE
            fi
        :: else ->
            if
            :: enlisted[i] && Q[i].listed[_pid] -> at = DELIST
            :: enlisted[i] && !Q[i].listed[_pid] -> at = PASS_UNUSED  /* a signal took it off the list */
            :: else ->
                if
                :: Q[i].closed -> drained++; wasDrained[i] = true
                :: else -> skip
                fi;
                LET_GO(i); NEXT_LOOK
            fi
        fi
       }
    :: atomic { at == TAKE -> takeFront(i, v); LET_GO(i); NEXT_LEAVE }
    :: atomic { at == DELIST || at == PASS_UNUSED ->
        if
        :: at == DELIST -> DELIST_FROM(i)
        :: else -> PASS_ON_UNUSED(i)
        fi;
        if
        :: Q[i].closed -> drained++; wasDrained[i] = true
        :: else -> skip
        fi;
        LET_GO(i); NEXT_LOOK
       }
    /* leaveFrom: a queue after the one taken from. */
    :: atomic { at == LEAVE && MAY_LOCK(i) ->
        if
        :: Q[i].listed[_pid] -> DELIST_FROM(i)
        :: else -> PASS_ON_UNUSED(i)
        fi;
        NEXT_LEAVE
       }
    /* enlistFrom: list on queue i, then look again. */
    :: atomic { at == ENLIST && MAY_LOCK(i) ->
        if
        :: Q[i].closed ->  /* nothing to list: the holding changes nothing */
            if
#ifndef NO_CLOSE_RECHECK
            :: !wasDrained[i] -> NEW_ROUND  /* closed since the look */
#endif
            :: else -> NEXT_ENLIST
            fi
        :: else ->
            TAKE_LOCK(i);
            Q[i].listed[_pid] = true; Q[i].listedCount++; enlisted[i] = true;
            at = ENLIST_LOOK
        fi
       }
    :: atomic { at == ENLIST_LOOK ->
        LET_GO(i);
#ifndef NO_RECHECK
        if
        :: QUEUED(i) > 0 -> NEW_ROUND
        :: else -> NEXT_ENLIST
        fi
#else
        NEXT_ENLIST
#endif
       }
    :: atomic { at == OWN_WAIT && own[_pid] -> own[_pid] = false; NEW_ROUND }
    :: at == QUIT -> break
    od
}

init {
    byte i, k;
    atomic {
        Q[0].shared.pending = true;  /* events are created signalled */
        Q[1].shared.pending = true;
        for (i : 0 .. PLAIN_ON - 1) {
            k = 0;
            do
            :: k == PLAIN -> break
            :: else -> run Plain(i); k++
            od
        }
        for (k : 1 .. MULTI) { run Multi() }
        for (i : 0 .. QUEUES - 1) { run Producer(i); run Closer(i) }
    }
    finished == QUEUES + PLAIN_ON * PLAIN + MULTI;  /* every consumer and producer has returned */
    assert(QUEUED(0) == 0 && QUEUED(1) == 0);  /* consumers drain both */
    for (i : 0 .. TOTAL - 1) { assert(delivered[i] == added[i]) }
}

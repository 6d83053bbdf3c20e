/* The lock of a queue's side, biased to its first thread (queue/include/
 * mpd/queue/detail/BiasedLock.h), for spin, on a processor that buffers its
 * stores.
 *
 * The owner takes the lock ROUNDS times on its fast path: it raises depth,
 * and, with only a compiler fence between, looks at revoked; if that is
 * set it lowers depth again and takes the critical section instead. It lets
 * go by lowering depth. OTHERS threads take the lock once each: holding the
 * critical section, the first sets revoked, has the kernel make every
 * thread execute a barrier (platform::flushProcessWriteBuffers), and waits
 * until depth is 0. Each holder adds one to a shared count, reading and
 * writing it as plain memory.
 *
 * The owner's stores go through a store buffer, as on x86 (and weaker
 * processors let even more through): they reach memory in order, at a step
 * of their own, and the owner's own loads see its latest store of a variable
 * before memory does. Its loads of what others write read memory. A locked
 * instruction (taking and letting go of the critical section) waits for its
 * buffer to drain. The other threads' stores are not buffered: each is
 * followed by a locked instruction or the kernel's barrier before any load
 * that matters. The barrier drains the owner's buffer at one step: the point
 * in the owner's run where its processor executes it.
 *
 * Checked: no two threads hold the lock at once (an assertion at each
 * entry), and the count ends at ROUNDS + OTHERS, so no holder missed what an
 * earlier one wrote. NO_BARRIER leaves the barrier out: then the owner's
 * raising of depth may still sit in its buffer when the revoker looks, and
 * both hold the lock; spin must find that. NO_SECOND_LOOK has the owner go
 * ahead on its first look at revoked, made before it raised depth: a revoker
 * that set revoked in between and found depth still 0 holds the lock beside
 * it, barrier or not.
 */

#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef OTHERS
#define OTHERS 2
#endif

#define DEPTH 0
#define COUNT 1

/* memory */
byte depth = 0;
bit revoked = 0;
byte count = 0;
bit section = 0;  /* the critical section beneath, taken with a locked instruction */

/* the owner's store buffer, and its latest store of each variable not yet in memory */
chan buffer = [4] of { byte, byte };
byte pending[2];
byte latest[2];

byte holders = 0;  /* ghost: threads that hold the lock */
byte finished = 0;

inline ownerStore(var, value) {
    atomic { buffer ! var, value; pending[var]++; latest[var] = value }
}

inline ownerLoad(var, into) {
    atomic {
        if
        :: pending[var] > 0 -> into = latest[var]
        :: else ->
            if
            :: var == DEPTH -> into = depth
            :: else -> into = count
            fi
        fi
    }
}

inline drainOne() {
    byte var, value;
    buffer ? var, value;
    if
    :: var == DEPTH -> depth = value
    :: else -> count = value
    fi;
    pending[var]--
}

inline enter() {
    atomic { holders++; assert(holders == 1) }
}

inline leave() {
    holders--
}

/* The owner's processor writes its buffer back to memory, one store at a step. */
active proctype Memory() {
end:
    do
    :: atomic { nempty(buffer) -> drainOne() }
    od
}

active proctype Owner() {
    byte round = 0, value;
    bit fast;
    do
    :: round < ROUNDS ->
        /* lock */
        fast = 0;
        if
        :: revoked == 0 ->
            ownerStore(DEPTH, 1);
            /* only the compiler's fence here */
#ifdef NO_SECOND_LOOK
            fast = 1
#else
            if
            :: revoked == 0 -> fast = 1
            :: else -> ownerStore(DEPTH, 0)
            fi
#endif
        :: else -> skip
        fi;
        if
        :: !fast -> atomic { empty(buffer) && section == 0 -> section = 1 }
        :: else -> skip
        fi;
        enter();
        ownerLoad(COUNT, value);
        ownerStore(COUNT, value + 1);
        leave();
        /* unlock */
        if
        :: fast -> ownerStore(DEPTH, 0)
        :: else -> atomic { empty(buffer) -> section = 0 }
        fi;
        round++
    :: else -> break
    od;
    finished++
}

active [OTHERS] proctype Other() {
    atomic { section == 0 -> section = 1 };
    if
    :: revoked == 0 ->
        revoked = 1;
#ifndef NO_BARRIER
        atomic { do :: nempty(buffer) -> drainOne() :: else -> break od };
#endif
        depth == 0
    :: else -> skip
    fi;
    enter();
    count = count + 1;
    leave();
    section = 0;
    finished++
}

active proctype Check() {
    finished == OTHERS + 1 && empty(buffer);
    assert(count == ROUNDS + OTHERS)
}

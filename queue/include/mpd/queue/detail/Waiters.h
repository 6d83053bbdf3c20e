// What waits on a side of a queue by name rather than on its shared event, and
// the one intrusive list such things are kept in.
#pragma once

#include <mpd/platform/Platform.h>

namespace mpd::detail {

// The links of an object kept in an IntrusiveList<Tag>; an object that is
// kept in lists of several kinds carries one ListHook of each Tag.
template <class Tag>
struct ListHook {
    ListHook* previous = nullptr;
    ListHook* next = nullptr;
    bool linked = false;
};

// A doubly linked list of objects that carry their own links, Node deriving
// from ListHook<Tag>: nothing is allocated, and an object is taken off in
// constant time from wherever it is. Not synchronised: its owner's lock
// guards it.
template <class Node, class Tag = Node>
class IntrusiveList {
    using Hook = ListHook<Tag>;

public:
    IntrusiveList() = default;
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    bool empty() const noexcept { return first_ == nullptr; }
    // The oldest node, or null.
    Node* front() const noexcept { return first_ ? static_cast<Node*>(first_) : nullptr; }

    // Appends a node that is in no list of this kind.
    void pushBack(Node& node) noexcept {
        Hook& hook = node;
        hook.previous = last_;
        hook.next = nullptr;
        (last_ ? last_->next : first_) = &hook;
        last_ = &hook;
        hook.linked = true;
    }

    // Takes a node off this list; false, changing nothing, when it is in none.
    bool remove(Node& node) noexcept {
        Hook& hook = node;
        if (!hook.linked) return false;
        (hook.previous ? hook.previous->next : first_) = hook.next;
        (hook.next ? hook.next->previous : last_) = hook.previous;
        hook.next = hook.previous = nullptr;
        hook.linked = false;
        return true;
    }

private:
    Hook* first_ = nullptr;
    Hook* last_ = nullptr;
};

// A waiter listed on a side by name: a thread waiting on an event of its own
// rather than on the side's shared event (a wait that something besides the
// queue may end, such as a stop request, or a wait on several queues), or a
// waiter that holds no thread (a coroutine, an asio operation). A signal of
// the side wakes the first one listed, besides a waiter of the shared event:
// it takes the waiter off the list and sets its event or, for a waiter that
// holds no thread, calls its wake function, holding the side's lock. That
// function must neither throw, nor call the queue, nor run the waiter's next
// look itself: it hands that look to whatever is to run it later.
//
// A waiter that a signal took off the list holds the wake-up from then on
// (`woken`) until its next look uses it, or passes it on when that look is
// not to take or put (it was cancelled meanwhile, or will never run); one
// taken off by anything else holds none.
struct ListedWaiter : ListHook<ListedWaiter> {
    platform::Event event = nullptr;
    void (*wake)(ListedWaiter&) noexcept = nullptr;
    bool woken = false;  // under the side's lock

    bool listed() const noexcept { return linked; }
};

}  // namespace mpd::detail

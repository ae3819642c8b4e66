// The read-ahead reader itself, the same on every platform; its system
// calls are in library_readahead_posix.cpp and library_readahead_windows.cpp.
#include "library_readahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "library_readahead_native.h"

namespace library::readahead {

namespace {

constexpr std::uint32_t NO_RANK = 0xffffffffu;
// A listing of the walk's own that took this long means a slow disk or a
// share: the pool starts at once.
constexpr auto SLOW = std::chrono::microseconds(1000);

Type type_of_mode(std::uint32_t mode) {
    if ((mode & S_IFMT) == S_IFDIR) return Type::dir;
    if ((mode & S_IFMT) == S_IFREG) return Type::reg;
    return Type::other;
}

// True when a listing has entries that may be folders: only then is its
// descriptor worth keeping for opening them.
bool may_have_subfolders(const Listing& l) {
    return std::any_of(l.entries.begin(), l.entries.end(),
                       [](const Entry& e) { return e.type == Type::dir || e.type == Type::unknown; });
}

// A folder the pool may list before the walk asks: a real folder, no link.
bool plain_folder(const Listing& l, std::size_t i) {
    if (l.type(i) == Type::dir) return true;
    const Stat* s = l.stat(i);
    return s != nullptr && !s->link && s->error == 0 && type_of_mode(s->mode) == Type::dir;
}

}  // namespace

Entry& native::add_entry(Listing& l, const char* name, std::size_t size, Type type) {
    Entry e;
    e.name = static_cast<std::uint32_t>(l.names.size());
    e.size = static_cast<std::uint32_t>(size);
    e.type = type;
    l.names.append(name, size + 1);  // with its NUL
    l.entries.push_back(e);
    return l.entries.back();
}

void native::add_stat(Listing& l, Entry& e, const Stat& s) {
    e.stat = static_cast<std::uint32_t>(l.stats.size());
    l.stats.push_back(s);
}

bool Listing::resolve(std::size_t i, Type& out, bool* is_link) const {
    const Stat* s = stat(i);
    if (is_link != nullptr) *is_link = s != nullptr && s->link;
    if (s == nullptr) {
        out = entries[i].type;
        return true;
    }
    if (s->error != 0) {
        // A link to nothing is neither a file nor a folder, not a failure.
        if (!native::target_missing(*s)) return false;
        out = Type::other;
        return true;
    }
    out = type_of_mode(s->mode);
    return true;
}

std::size_t Listing::bytes() const {
    return sizeof(Listing) + names.capacity() + entries.capacity() * sizeof(Entry) +
           stats.capacity() * sizeof(Stat) + (digest ? digest->bytes() : 0);
}

Listing list_now(const std::string& path, bool nofollow) {
    Listing l;
    native::close(native::read(-1, path, nofollow, l));
    return l;
}

struct Reader::Node {
    enum class State : unsigned char { idle, queued, running, done, taken };

    Node* parent = nullptr;
    std::string name;  // the entry's name; a root's whole path
    State state = State::idle;
    bool attached = true;          // still expected: not evicted
    bool nofollow = false;         // how it is to be opened
    bool read_nofollow = false;    // how its ready listing was opened
    bool pruned = false;           // the subfolders never hinted are dropped
    bool fd_drop = false;          // close the descriptor once nobody opens through it
    std::uint32_t refs = 1;        // being attached, each child, each Folder, a thread reading it
    std::uint32_t rank = NO_RANK;  // position among its parent's hints
    std::uint32_t next_rank = 0;
    std::uint32_t passed = 0;  // hints below this rank have been passed by
    std::uint32_t pins = 0;    // readers opening relative to fd right now
    int fd = -1;
    std::list<Node*>::iterator qpos, fdpos, allpos;
    std::unordered_map<std::string_view, Node*> children;  // keys view the children's names
    std::vector<Node*> ranked;                             // hinted children, in hint order
    Listing listing;                                       // while done
    std::size_t counted = 0;                               // bytes of listing in stats_.held_bytes
};

// Where and how a reader opens a node: relative to a pinned ancestor that
// is open, or by path (base_fd -1).
struct Reader::Plan {
    Node* base = nullptr;
    int base_fd = -1;
    std::string rel;
    bool nofollow = false;
};

// A node with its name, its places in the lists and in its parent's map.
std::size_t Reader::node_bytes(const std::string& name) { return sizeof(Node) + name.capacity() + 96; }

void Reader::Mutex::lock() {
    for (int i = 0; i < 200; ++i) {
        if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    m.lock();
}

Reader::Folder::Folder(Folder&& o) noexcept
    : listing(std::move(o.listing)), owner_(o.owner_), node_(o.node_) {
    o.owner_ = nullptr;
    o.node_ = nullptr;
}

Reader::Folder& Reader::Folder::operator=(Folder&& o) noexcept {
    if (this != &o) {
        reset();
        listing = std::move(o.listing);
        owner_ = o.owner_;
        node_ = o.node_;
        o.owner_ = nullptr;
        o.node_ = nullptr;
    }
    return *this;
}

Reader::Folder::~Folder() { reset(); }

void Reader::Folder::reset() {
    if (owner_ == nullptr || node_ == nullptr) return;
    std::lock_guard lk(owner_->mu_);
    owner_->release(node_);
    node_ = nullptr;
}

Reader::Reader(Options options) : opt_(std::move(options)), fd_cap_(native::kept_descriptors()) {
    queue_.push_back(nullptr);
    hints_at_ = queue_.begin();
}

Reader::~Reader() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (Node* n : all_) {
        native::close(n->fd);
        delete n;
    }
}

Reader::Node* Reader::new_node(Node* parent, std::string name, bool nofollow) {
    Node* n = new Node;
    n->parent = parent;
    n->name = std::move(name);
    n->nofollow = nofollow;
    if (parent != nullptr) {
        ++parent->refs;
        parent->children.emplace(std::string_view(n->name), n);
    }
    all_.push_front(n);
    n->allpos = all_.begin();
    stats_.held_bytes += node_bytes(n->name);
    return n;
}

Reader::Node* Reader::child(Node* parent, std::string_view name) const {
    const auto it = parent->children.find(name);
    return it != parent->children.end() ? it->second : nullptr;
}

Reader::Folder Reader::hold(Node* n) {
    Folder f;
    f.owner_ = this;
    f.node_ = n;
    ++n->refs;
    return f;
}

// The node of the entry `name` of a folder the walk holds, made when new;
// null when the folder is not this reader's.
Reader::Node* Reader::child_of(const Folder& parent, std::string_view name, bool nofollow) {
    Node* p = parent.node_;
    if (parent.owner_ != this || p == nullptr) return nullptr;
    Node* c = child(p, name);
    return c != nullptr ? c : new_node(p, std::string(name), nofollow);
}

// Drops one reference; a node nobody refers to any more goes, and with it
// its hold on its parent.
void Reader::release(Node* n) {
    while (n != nullptr && --n->refs == 0) {
        Node* p = n->parent;
        drop_fd(n);
        stats_.held_bytes -= node_bytes(n->name) + n->counted;
        all_.erase(n->allpos);
        delete n;
        n = p;
    }
}

void Reader::keep_fd(Node* n, int fd) {
    if (fd < 0) return;
    if (fd_cap_ == 0 || n->fd >= 0 || stop_) {  // none kept, this folder's is kept already, or it is over
        native::close(fd);
        return;
    }
    n->fd = fd;
    fds_.push_front(n);
    n->fdpos = fds_.begin();
    if (fds_.size() <= fd_cap_) return;
    // Over the bound: the least recently used that nobody opens through now.
    for (auto it = fds_.end(); it != fds_.begin();) {
        Node* x = *--it;
        if (x->pins == 0 && x != n) {
            drop_fd(x);
            return;
        }
    }
}

void Reader::drop_fd(Node* n) {
    if (n->fd < 0) return;
    if (n->pins > 0) {
        n->fd_drop = true;
        return;
    }
    native::close(n->fd);
    n->fd = -1;
    n->fd_drop = false;
    fds_.erase(n->fdpos);
}

void Reader::unpin(Node* n) {
    if (n == nullptr) return;
    --n->pins;
    if (n->pins == 0 && n->fd_drop) drop_fd(n);
}

// The plan of a node, or with below of that entry of it (whose base may then
// be the node itself).
Reader::Plan Reader::plan(Node* n, std::string_view below) {
    Plan p;
    p.nofollow = n->nofollow;
    // Up to the nearest open ancestor, or to the root's path.
    std::vector<const std::string*> names;
    Node* a = n;
    for (;;) {
        if ((a != n || !below.empty()) && a->fd >= 0) {
            p.base = a;
            ++a->pins;
            p.base_fd = a->fd;
            fds_.splice(fds_.begin(), fds_, a->fdpos);
            break;
        }
        if (a->parent == nullptr) {
            p.rel = a->name;
            break;
        }
        names.push_back(&a->name);
        a = a->parent;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) native::join(p.rel, **it);
    if (!below.empty()) native::join(p.rel, below);
    return p;
}

// Lists by a plan, outside the lock; the descriptor is given back open, or -1.
int Reader::read_by(const Plan& p, Listing& l) { return native::read(p.base_fd, p.rel, p.nofollow, l); }

void Reader::speculate(Node* n, std::list<Node*>::iterator at) {
    if (!opt_.below) return;
    const Listing& l = n->listing;
    std::size_t added = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (!plain_folder(l, i) || child(n, l.name(i)) != nullptr) continue;
        Node* c = new_node(n, std::string(l.name(i)), true);
        c->state = Node::State::queued;
        c->qpos = queue_.insert(at, c);
        ++queued_;
        ++added;
    }
    for (std::size_t k = 0; k < added && k < idle_; ++k) work_cv_.notify_one();
}

// A listing read, by the pool or by the walk: what the walk may need below
// it is queued, and its descriptor kept for opening that.
void Reader::finish(Node* n, Listing&& l, int fd, bool for_walk) {
    n->read_nofollow = n->nofollow;
    if (!n->attached) {  // passed by while the pool read it
        native::close(fd);
        n->state = Node::State::idle;
        return;
    }
    if (l.error == 0 && may_have_subfolders(l))
        keep_fd(n, fd);
    else
        native::close(fd);
    n->listing = std::move(l);
    if (n->listing.error == 0) speculate(n, for_walk ? queue_.begin() : std::next(n->qpos));
    if (for_walk) {
        n->state = Node::State::taken;
        return;
    }
    n->counted = n->listing.bytes();
    stats_.held_bytes += n->counted;
    ++stats_.ready;
    n->state = Node::State::done;
}

// Threads that stopped at the budget go on once there is room again.
void Reader::room_made() {
    if (idle_ > 0 && queued_ > 0 && stats_.held_bytes < opt_.budget) work_cv_.notify_one();
}

Reader::Node* Reader::pick() {
    if (stats_.held_bytes >= opt_.budget) return nullptr;
    for (Node* n : queue_)
        if (n != nullptr && n->state == Node::State::queued) return n;
    return nullptr;
}

void Reader::maybe_start() {
    if (threads_.size() >= opt_.threads || idle_ > 0 || queued_ == 0) return;
    if (stats_.walk_reads < opt_.start_after && !slow_) return;
    try {
        threads_.emplace_back([this] { work(); });
        ++stats_.threads;
    } catch (const std::system_error&) {
        opt_.threads = threads_.size();  // the system refuses more: do with these
    }
}

void Reader::work() {
    native::name_thread();
    std::unique_lock lk(mu_);
    for (;;) {
        Node* n = nullptr;
        while (!stop_ && (n = pick()) == nullptr) {
            ++idle_;
            work_cv_.wait(lk);
            --idle_;
        }
        if (stop_) return;
        n->state = Node::State::running;
        --queued_;
        ++running_;
        ++n->refs;
        const Plan p = plan(n);
        lk.unlock();
        Listing l;
        const int fd = read_by(p, l);
        digest(l);
        lk.lock();
        unpin(p.base);
        --running_;
        ++stats_.pool_reads;
        finish(n, std::move(l), fd, false);
        queue_.erase(n->qpos);
        release(n);
        done_cv_.notify_all();
    }
}

void Reader::queue_hint(Node* n, Node* parent) {
    // A new group of hints goes before everything queued: the walk is here now.
    if (!hints_open_ || hint_parent_ != parent) {
        hints_open_ = true;
        hint_parent_ = parent;
        queue_.splice(queue_.begin(), queue_, hints_at_);
    }
    if (parent != nullptr && n->rank == NO_RANK) {
        n->rank = parent->next_rank++;
        parent->ranked.push_back(n);
    }
    if (n->state == Node::State::queued) {
        queue_.splice(hints_at_, queue_, n->qpos);
    } else if (n->state == Node::State::idle) {
        n->qpos = queue_.insert(hints_at_, n);
        n->state = Node::State::queued;
        ++queued_;
        if (idle_ > 0) work_cv_.notify_one();
    }
    // The first thread once the walk has shown its size; more as it misses.
    if (threads_.empty()) maybe_start();
}

// The node of a folder asked for by path: the entry of the folder above it
// when that was asked for by path too (so that what the pool read below it
// serves), else a root of its own.
Reader::Node* Reader::by_path(const std::string& path) {
    const auto it = paths_.find(path);
    if (it != paths_.end()) {
        if (it->second->attached) return it->second;
        release(it->second);  // passed by: a new one in its place
        paths_.erase(it);
    }
    const std::size_t cut = native::last_separator(path);
    Node* n = nullptr;
    if (cut != std::string::npos && cut > 0 && cut + 1 < path.size()) {
        const auto up = paths_.find(path.substr(0, cut));
        if (up != paths_.end() && up->second->attached) {
            Node* p = up->second;
            const std::string_view name = std::string_view(path).substr(cut + 1);
            n = child(p, name);
            if (n == nullptr) n = new_node(p, std::string(name), false);
        }
    }
    if (n == nullptr) n = new_node(nullptr, path, false);
    ++n->refs;  // held by the map
    paths_.emplace(path, n);
    return n;
}

void Reader::hint(const std::string& path) {
    std::lock_guard lk(mu_);
    Node* n = by_path(path);
    if (n->state == Node::State::idle || n->state == Node::State::queued) n->nofollow = false;
    queue_hint(n, n->parent);
}

void Reader::hint(const Folder& parent, std::size_t i, bool nofollow) {
    if (i < parent.listing.size()) hint(parent, parent.listing.name(i), nofollow);
}

void Reader::hint(const Folder& parent, std::string_view name, bool nofollow) {
    std::lock_guard lk(mu_);
    Node* c = child_of(parent, name, nofollow);
    if (c == nullptr) return;
    if (c->state == Node::State::idle || c->state == Node::State::queued) c->nofollow = nofollow;
    queue_hint(c, parent.node_);
}

// The walk has asked for taken, hinted under parent: the hints before it
// were passed by, and the subfolders never hinted are not wanted.
void Reader::pass_by(Node* parent, Node* taken) {
    if (taken->rank == NO_RANK) return;
    for (std::uint32_t r = parent->passed; r < taken->rank && r < parent->ranked.size(); ++r)
        evict(parent->ranked[r]);
    parent->passed = std::max(parent->passed, taken->rank + 1);
    if (parent->pruned) return;
    parent->pruned = true;
    std::vector<Node*> unhinted;
    for (const auto& [name, c] : parent->children)
        if (c->rank == NO_RANK) unhinted.push_back(c);
    for (Node* c : unhinted) evict(c);
}

// Drops a node and everything below it: queued reads, ready listings,
// descriptors. A read in progress finishes into nothing.
void Reader::evict(Node* n) {
    if (!n->attached) return;
    if (n->parent != nullptr) n->parent->children.erase(n->name);
    std::vector<Node*> stack{n};
    while (!stack.empty()) {
        Node* x = stack.back();
        stack.pop_back();
        for (const auto& [name, c] : x->children) stack.push_back(c);
        x->children.clear();
        x->ranked.clear();
        if (x->state == Node::State::queued) {
            queue_.erase(x->qpos);
            --queued_;
            x->state = Node::State::idle;
        } else if (x->state == Node::State::done) {
            stats_.held_bytes -= x->counted;
            x->counted = 0;
            room_made();
            x->listing = Listing{};
            --stats_.ready;
            x->state = Node::State::idle;
        }
        drop_fd(x);
        x->attached = false;
        release(x);
    }
}

Reader::Folder Reader::take(std::unique_lock<Mutex>& lk, Node* n, bool nofollow) {
    hints_open_ = false;
    if (n->parent != nullptr) pass_by(n->parent, n);
    if (n->state == Node::State::running) {
        ++stats_.waits;
        const auto t0 = std::chrono::steady_clock::now();
        asked_ = n;
        done_cv_.wait(lk, [n] { return n->state != Node::State::running; });
        asked_ = nullptr;
        stats_.wait_ns +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        maybe_start();  // the pool is not far enough ahead
    }
    Folder f = hold(n);
    if (n->state == Node::State::done) {
        stats_.held_bytes -= n->counted;
        n->counted = 0;
        room_made();
        --stats_.ready;
        // A failure in the pool is not trusted: the walk reads it again.
        if (n->listing.error == 0 && (n->read_nofollow || !nofollow)) {
            f.listing = std::move(n->listing);
            n->listing = Listing{};
            n->state = Node::State::taken;
            ++stats_.handed;
            return f;
        }
        n->listing = Listing{};
    } else if (n->state == Node::State::queued) {
        queue_.erase(n->qpos);
        --queued_;
    }
    n->state = Node::State::running;
    n->nofollow = nofollow;
    const Plan p = plan(n);
    asked_ = n;
    lk.unlock();
    const auto start = std::chrono::steady_clock::now();
    Listing l;
    const int fd = read_by(p, l);
    const bool slow = std::chrono::steady_clock::now() - start >= SLOW;
    digest(l);
    lk.lock();
    asked_ = nullptr;
    unpin(p.base);
    slow_ = slow_ || slow;
    ++stats_.walk_reads;
    finish(n, std::move(l), fd, true);
    f.listing = std::move(n->listing);
    n->listing = Listing{};
    maybe_start();
    return f;
}

Reader::Folder Reader::list(const std::string& path) {
    std::unique_lock lk(mu_);
    return take(lk, by_path(path), false);
}

Reader::Folder Reader::list(const Folder& parent, std::size_t i, bool nofollow) {
    return list(parent, i < parent.listing.size() ? parent.listing.name(i) : std::string_view(), nofollow);
}

Reader::Folder Reader::list(const Folder& parent, std::string_view name, bool nofollow) {
    std::unique_lock lk(mu_);
    Node* c = name.empty() ? nullptr : child_of(parent, name, nofollow);
    if (c != nullptr) return take(lk, c, nofollow);
    Folder none;
    none.listing.error = native::not_held();
    return none;
}

Reader::Folder Reader::enter(const std::string& path) {
    std::lock_guard lk(mu_);
    return hold(by_path(path));
}

Reader::Folder Reader::enter(const Folder& parent, std::string_view name) {
    std::lock_guard lk(mu_);
    Node* c = child_of(parent, name, false);
    return c != nullptr ? hold(c) : Folder{};
}

// A folder the walk stamps entries of keeps a descriptor for them: one it
// went through without listing has none yet, one it listed may have lost
// its own to the bound while the pool read further ahead. Without it every
// stamp below would resolve the way down from an open ancestor again.
void Reader::anchor(std::unique_lock<Mutex>& lk, Node* n) {
    if (n->fd >= 0) {
        fds_.splice(fds_.begin(), fds_, n->fdpos);
        return;
    }
    if (fd_cap_ == 0) return;
    const Plan p = plan(n);
    lk.unlock();
    const int fd = native::open_folder(p.base_fd, p.rel);
    lk.lock();
    unpin(p.base);
    keep_fd(n, fd);
}

bool Reader::stamp(const Folder& parent, std::string_view name, detail::Stamp& out) {
    std::unique_lock lk(mu_);
    if (parent.owner_ != this || parent.node_ == nullptr) return false;
    anchor(lk, parent.node_);
    const Plan p = plan(parent.node_, name);
    lk.unlock();
    const bool ok = native::stamp(p.base_fd, p.rel, out);
    lk.lock();
    unpin(p.base);
    return ok;
}

void Reader::forget(const std::string& path) {
    std::lock_guard lk(mu_);
    const auto it = paths_.find(path);
    if (it == paths_.end()) return;
    Node* n = it->second;
    paths_.erase(it);
    evict(n);
    release(n);  // the map's hold
}

Reader::Stats Reader::stats() const {
    std::lock_guard lk(mu_);
    Stats s = stats_;
    s.fds = fds_.size();
    return s;
}

void Reader::digest(Listing& l) const {
    if (opt_.digest && l.error == 0) l.digest = opt_.digest(l);
}

bool Reader::end(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    stop_ = true;
    work_cv_.notify_all();
    const std::vector<Node*> kept(fds_.begin(), fds_.end());
    for (Node* n : kept) drop_fd(n);
    return done_cv_.wait_for(lk, wait, [this] { return running_ == 0; });
}

std::string Reader::waiting_for() const {
    std::lock_guard lk(mu_);
    if (asked_ == nullptr) return {};
    std::vector<const std::string*> names;
    for (const Node* a = asked_; a != nullptr; a = a->parent) names.push_back(&a->name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) native::join(path, **it);
    return path;
}

void Reader::settle() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [this] { return running_ == 0 && (threads_.empty() || pick() == nullptr); });
}

}  // namespace library::readahead

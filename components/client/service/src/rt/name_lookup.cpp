/*
 * Runs blocking name lookups on detached pool threads, sharing one lookup between every request
 * for the same case-folded name and capping threads overall and per caller. submit() either joins
 * an existing lookup, parks a new one in its caller's waiting queue, or starts it: start() puts it
 * on the ready queue and wakes an idle worker or spawns one. A worker calls the resolver with the
 * lock released, then end() frees the slot, starts waiting lookups with callers taking turns, and
 * hands back the callbacks to call unlocked. Everything sits in one State under one mutex, and
 * workers hold their own shared_ptr to it.
 */
#include "rt/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/asio/error.hpp>

#include "rt/oneshot.hpp"
#include "rt/thread.hpp"

namespace tolv::rt {

namespace {

namespace error = boost::asio::error;

// The codes Asio's resolver gives for the same failures, so that texts stay as they were.
boost::system::error_code lookup_error(int code, int saved_errno) {
  switch (code) {
    case EAI_AGAIN:
      return error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return error::invalid_argument;
    case EAI_FAIL:
      return error::no_recovery;
    case EAI_FAMILY:
      return error::address_family_not_supported;
    case EAI_MEMORY:
      return error::no_memory;
    // EAI_NONAME, EAI_ADDRFAMILY and EAI_NODATA all become host_not_found; the EAI_NODATA label is
    // left out where it equals EAI_NONAME, because a duplicate case label would not compile.
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return error::host_not_found;
    case EAI_SERVICE:
      return error::service_not_found;
    case EAI_SOCKTYPE:
      return error::socket_type_not_supported;
    // EAI_SYSTEM and any code not listed land here, reporting the errno saved just after
    // getaddrinfo returned.
    default:  // EAI_SYSTEM
      return {saved_errno, boost::system::system_category()};
  }
}

// "host\0port\0family", the host in lower case: one lookup serves every spelling.
std::string lookup_key(const NameQuery& q) {
  // Only ASCII A-Z are folded, so "Example.COM"/"443" and "example.com"/"443" share a key, while
  // the port keeps its spelling, so "http" and "80" are separate lookups; the nul separators keep
  // host and port from running together.
  std::string key;
  key.reserve(q.host.size() + q.port.size() + 8);
  for (const char c : q.host) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  key += '\0';
  key += q.port;
  key += '\0';
  key += std::to_string(q.family);
  return key;
}

}  // namespace

// waiters holds the callback of every submit() that shared this key; owner is the caller whose
// per-caller slot the lookup waits for or takes.
struct NameLookupPool::State {
  struct Lookup {
    std::string key;
    NameQuery query;
    Caller owner = 0;
    bool started = false;
    std::vector<Done> waiters;
  };
  struct CallerLookups {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Lookup>> waiting;  // in the order asked
  };

  mutable std::mutex mu;
  std::condition_variable wake;
  std::shared_ptr<const Resolver> resolver;
  NameLookupLimits limits;
  // Waiting or under way, by lookup_key().
  std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups;
  // The callers with lookups waiting or under way.
  std::map<Caller, CallerLookups> callers;
  // Caller numbers start at 1, so with last_served at 0 the first scan begins at the lowest
  // caller.
  Caller last_served = 0;  // callers take turns, in the order of their numbers
  Caller next_caller = 1;
  std::deque<std::shared_ptr<Lookup>> ready;  // started, for the next free thread
  // Incremented by start() and decremented only by end(), so max_threads caps started lookups, not
  // just living threads.
  std::size_t running = 0;                    // started, ready ones included
  std::size_t waiting = 0;
  std::size_t threads = 0;
  std::size_t busy = 0;  // threads inside the resolver
  bool closing = false;

  bool may_start(const CallerLookups& c) const {
    return running < limits.max_threads && c.running < limits.per_caller;
  }

  // A thread for each started lookup that no thread has taken yet; never more threads
  // than started lookups, so never more than the cap.
  void start(const std::shared_ptr<Lookup>& lookup, CallerLookups& c, const std::shared_ptr<State>& self) {
    lookup->started = true;
    ++running;
    ++c.running;
    ready.push_back(lookup);
    // Idle threads are threads minus busy; ready already includes this lookup. Example: threads 3,
    // busy 2, ready 1 leaves one idle thread to notify; with ready 2 a new thread is spawned.
    if (ready.size() <= threads - busy) {
      wake.notify_one();
      return;
    }
    // Counted before the thread exists; the new worker blocks on mu, which the caller of start()
    // holds, and its exit decrement balances this one.
    ++threads;
    try {
      start_thread("tolv-lookup", worker, self).detach();
    } catch (const std::system_error&) {
      --threads;  // the threads there are take it in turn (with none, submit() answers it)
    }
  }

  // Starts waiting lookups while threads may be added, the callers taking turns.
  void start_waiting(const std::shared_ptr<State>& self) {
    while (waiting > 0 && running < limits.max_threads) {
      // Scans each caller once, starting after the last one served and wrapping: with callers 1,
      // 2, 3 and last_served 2, the order is 3, 1, 2.
      auto next = callers.upper_bound(last_served);
      bool found = false;
      for (std::size_t seen = 0; seen < callers.size(); ++seen, ++next) {
        if (next == callers.end()) next = callers.begin();
        if (!next->second.waiting.empty() && may_start(next->second)) {
          found = true;
          break;
        }
      }
      // Every caller with waiting lookups is at its per_caller limit, so threads stay free until
      // one of its lookups ends.
      if (!found) return;
      std::shared_ptr<Lookup> lookup = std::move(next->second.waiting.front());
      next->second.waiting.pop_front();
      --waiting;
      last_served = next->first;
      start(lookup, next->second, self);
    }
  }

  // A started lookup is over: its caller's turn passes on; the waiters to answer.
  std::vector<Done> end(Lookup& lookup, const std::shared_ptr<State>& self) {
    // The key goes first, so a later submit() of the same name starts a fresh lookup instead of
    // joining one whose answer is already being handed out.
    lookups.erase(lookup.key);
    --running;
    if (auto c = callers.find(lookup.owner); c != callers.end()) {
      --c->second.running;
      if (c->second.running == 0 && c->second.waiting.empty()) callers.erase(c);
    }
    std::vector<Done> waiters = std::move(lookup.waiters);
    // Runs under the lock so the freed slot is reused at once; the waiters are returned for the
    // caller to call after unlocking.
    start_waiting(self);
    return waiters;
  }

  static void worker(std::shared_ptr<State> s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (!s->ready.empty()) {
        std::shared_ptr<Lookup> lookup = std::move(s->ready.front());
        s->ready.pop_front();
        ++s->busy;
        // A copy, so a set_resolver() swap during the call cannot destroy the resolver in use.
        const std::shared_ptr<const Resolver> resolver = s->resolver;
        lk.unlock();
        // Kept as the answer when the resolver throws.
        NameAnswer answer = std::unexpected(boost::system::error_code(error::no_memory));
        try {
          answer = (*resolver)(lookup->query);
        } catch (...) {
          // Only an allocation fails in getaddrinfo's wrapper: answered as getaddrinfo would.
        }
        lk.lock();
        --s->busy;
        std::vector<Done> waiters = s->end(*lookup, s);
        // Callbacks run unlocked: a Done that calls submit() would otherwise deadlock on the
        // non-recursive mutex.
        lk.unlock();
        for (Done& done : waiters) done(answer);
        // Destroys the callbacks before relocking, so their captures are released outside the lock
        // too.
        waiters.clear();
        lk.lock();
        continue;
      }
      // Checked only with ready empty, so lookups already started still run after the pool is
      // destroyed.
      if (s->closing) break;
      // A timeout with nothing ready ends the thread after idle_exit.
      if (!s->wake.wait_for(lk, s->limits.idle_exit, [&] { return !s->ready.empty() || s->closing; })) break;
    }
    --s->threads;
  }
};

NameLookupPool::NameLookupPool(Resolver resolver, NameLookupLimits limits) : state_(std::make_shared<State>()) {
  state_->resolver = std::make_shared<const Resolver>(std::move(resolver));
  // A zero limit would let no lookup ever start, so both are raised to at least 1.
  limits.max_threads = std::max<std::size_t>(1, limits.max_threads);
  limits.per_caller = std::max<std::size_t>(1, limits.per_caller);
  state_->limits = limits;
}

NameLookupPool::~NameLookupPool() {
  std::vector<Done> dropped;
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
    for (auto& [caller, lookups] : state_->callers) {
      for (const auto& lookup : lookups.waiting) {
        state_->lookups.erase(lookup->key);
        for (Done& done : lookup->waiters) dropped.push_back(std::move(done));
      }
      lookups.waiting.clear();
    }
    state_->waiting = 0;
    state_->wake.notify_all();
  }
  const NameAnswer aborted = std::unexpected(boost::system::error_code(error::operation_aborted));
  for (Done& done : dropped) done(aborted);
}

NameLookupPool::Caller NameLookupPool::new_caller() {
  std::lock_guard lk(state_->mu);
  return state_->next_caller++;
}

void NameLookupPool::submit(Caller caller, NameQuery query, Done done) {
  std::unique_lock lk(state_->mu);
  State& s = *state_;
  std::string key = lookup_key(query);
  std::shared_ptr<State::Lookup> lookup;
  if (auto found = s.lookups.find(key); found != s.lookups.end()) {
    lookup = found->second;
    lookup->waiters.push_back(std::move(done));
    // A started lookup, or one already queued for this caller, only gains another waiter.
    if (lookup->started || lookup->owner == caller) return;
    // It waits for its first caller's turn, which this caller may have now.
  } else {
    lookup = std::make_shared<State::Lookup>();
    lookup->key = key;
    lookup->query = std::move(query);
    lookup->owner = caller;
    lookup->waiters.push_back(std::move(done));
    s.lookups.emplace(std::move(key), lookup);
  }
  auto mine = s.callers.try_emplace(caller).first;
  // Without room, this caller's own new lookup joins its queue; a shared lookup stays in its
  // owner's queue, and a caller entry try_emplace just created is removed again.
  if (!s.may_start(mine->second)) {
    if (lookup->owner == caller) {
      mine->second.waiting.push_back(lookup);
      ++s.waiting;
    } else if (mine->second.running == 0 && mine->second.waiting.empty()) {
      s.callers.erase(mine);
    }
    return;
  }
  // Example: caller 0 has four lookups running and hung5 waiting; caller 1, with room, asks hung5
  // and takes it over, so it leaves caller 0's queue and starts under caller 1.
  if (lookup->owner != caller) {
    auto first = s.callers.find(lookup->owner);
    std::erase(first->second.waiting, lookup);
    if (first->second.running == 0 && first->second.waiting.empty()) s.callers.erase(first);
    --s.waiting;
    lookup->owner = caller;
  }
  s.start(lookup, mine->second, state_);
  // No thread could be made and none is left to take it: answered with that failure.
  std::vector<Done> failed;
  // end() calls start_waiting(), which may put more lookups on ready that also cannot get a
  // thread, hence a loop rather than a single end().
  while (s.threads == 0 && !s.ready.empty()) {
    const std::shared_ptr<State::Lookup> dropped = std::move(s.ready.front());
    s.ready.pop_front();
    for (Done& d : s.end(*dropped, state_)) failed.push_back(std::move(d));
  }
  lk.unlock();
  const NameAnswer no_thread = std::unexpected(boost::system::error_code(EAGAIN, boost::system::system_category()));
  for (Done& d : failed) d(no_thread);
}

boost::asio::awaitable<NameAnswer> NameLookupPool::look_up(Caller caller, NameQuery query) {
  auto channel = oneshot::channel<NameAnswer>();
  submit(caller, std::move(query), [tx = std::move(channel.first)](const NameAnswer& answer) mutable {
    (void)tx.send(answer);
  });
  // When recv() yields nothing, the answer is operation_aborted.
  auto got = co_await channel.second.recv();
  if (!got) co_return std::unexpected(boost::system::error_code(error::operation_aborted));
  co_return std::move(*got);
}

void NameLookupPool::set_resolver(Resolver resolver) {
  // Built before the lock; after the swap, replaced holds the old resolver and, declared before
  // the guard, is destroyed after the lock is released.
  auto replaced = std::make_shared<const Resolver>(std::move(resolver));
  std::lock_guard lk(state_->mu);
  state_->resolver.swap(replaced);
}

NameLookupPool::Counts NameLookupPool::counts() const {
  std::lock_guard lk(state_->mu);
  return Counts{.threads = state_->threads, .running = state_->running, .waiting = state_->waiting};
}

NameLookupPool& name_lookup_pool() {
  // Never destroyed: exit waits for no lookup.
  static NameLookupPool* pool = new NameLookupPool([](const NameQuery& query) { return look_up_tcp(query); });
  return *pool;
}

NameAnswer look_up_tcp(const NameQuery& query) {
  const std::string& host = query.host;
  const std::string& port = query.port;
  addrinfo hints{};
  hints.ai_family = query.family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // Cleared so an EAI_SYSTEM failure reports the errno this call set.
  errno = 0;
  // An empty host or port is passed as null, so getaddrinfo applies its defaults; with a null host
  // and no AI_PASSIVE it gives the loopback address.
  const int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints,
                                 &found);
  if (code != 0) return std::unexpected(lookup_error(code, errno));
  // Frees the list on every return past this point.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    // Entries without an address or too large for the endpoint's storage are skipped; resize()
    // then records the copied length.
    if (a->ai_addr == nullptr || a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  // Every entry was skipped, reported as a name with no addresses.
  if (endpoints.empty()) return std::unexpected(boost::system::error_code(error::host_not_found));
  return endpoints;
}

}  // namespace tolv::rt

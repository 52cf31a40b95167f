/*
 * Gives each thread its own info record, owned through a process-wide key and cached in the
 * thread-local t_record. The key must be created before threads can get records; until then, and
 * after shutdown, init() hands out one shared detached record. A record is either made by the
 * thread itself or lent to it by another piece of code and adopted.
 */
#include <krel/internal/util/tls.hh>
#include <krel/internal/util/throw.hh>

#include <limits>

namespace krel::internal::tls {

namespace {

constexpr const char* site_file = "src/lib/internal/util/tls";

// Set once, under the runtime start-up mutex, and never cleared.
bool g_main_thread_defined = false;

// Drawn from when a record is made; ids are never reused.
std::atomic<std::uint64_t> g_next_allocator_id{0};

info g_detached_info{nullptr, {}, thread_kind::foreign, 0, std::numeric_limits<std::uint64_t>::max()};

}  // namespace

std::atomic<record_key*> g_tls_info{nullptr};

thread_local info* t_record KREL_STATIC_TLS = nullptr;

// Clears the cache only if it points at the ending record, and only for the calling thread.
void forget_record(info* ending) {
  if (t_record == ending) t_record = nullptr;
}

// The key is asked first because init() throws when the thread already has a record.
info* find_or_init() {
  if (const record_key* key = g_tls_info.load(std::memory_order_acquire)) {
    if (info* record = key->get()) {
      t_record = record;
      return record;
    }
  }
  return init();
}

void info::set_main_thread() {
  if (g_main_thread_defined)
    throw internal::fatal_exception("There already is a main thread defined", site_file, 53, "set_main_thread");
  kind = thread_kind::main;
  g_main_thread_defined = true;
}

std::uint64_t info::get_next_allocator_id() { return g_next_allocator_id.fetch_add(1); }

int init_tls_info() {
  auto* key = new record_key();
  g_tls_info.store(key, std::memory_order_release);
  return key->create_result();
}

info* init() {
  record_key* key = g_tls_info.load(std::memory_order_acquire);
  // The shared record isn't cached in t_record, so the thread can still get its own once the key
  // exists.
  if (key == nullptr) return &g_detached_info;
  if (key->get() != nullptr) throw tls_exception("TLS already inited for this thread.", site_file, 85, "init");
  auto* record = new info{nullptr, pthread_self(), thread_kind::foreign, 0, info::get_next_allocator_id()};
  *key = record;
  t_record = record;
  return record;
}

record_key::loan lend_record() {
  if (g_tls_info.load(std::memory_order_acquire) == nullptr) return {};
  return record_key::loan(
      std::make_unique<info>(info{nullptr, {}, thread_kind::foreign, 0, info::get_next_allocator_id()}));
}

// Without a key or a lent record, or when the thread already has a record, the loan is left unused
// and get_info() decides.
info* adopt_record(const record_key::loan& borrowed) {
  record_key* key = g_tls_info.load(std::memory_order_acquire);
  info* record = borrowed.get();
  if (key == nullptr || record == nullptr || key->get() != nullptr) return get_info();
  record->thread_id = pthread_self();
  key->lend(borrowed);
  t_record = record;
  return record;
}

void error(const std::string& message, const char* file, int line, const char* function) {
  KREL_THROW_AT(internal::fatal_exception, site_file, 100, "error", "%s, %s:%d %s", message.c_str(), file, line,
                function);
}

// The exchange makes a second call delete null, which does nothing.
void shutdown_tls_info() { delete g_tls_info.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace krel::internal::tls

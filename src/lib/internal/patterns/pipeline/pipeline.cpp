// Pipeline instances and the stage-task loop.

#include <krel/exception.hh>
#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/scheduler/placement.hh>
#include <krel/internal/scheduler/send_to_runtime.hh>
#include <krel/internal/task/cputask.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/throw.hh>
#include <krel/task.hh>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <thread>

namespace krel::internal {

namespace {

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
// ⌈x × m / d⌉ and ⌊x × m / d⌋ for a stage ratio m : d. The ratio of nearly every stage is 1 : 1,
// which takes no division: these run for every iteration and every claim.
constexpr std::uint64_t ratio_ceil(std::uint64_t x, std::uint64_t m, std::uint64_t d) {
  return m == d ? x : ceil_div(x * m, d);
}
constexpr std::uint64_t ratio_floor(std::uint64_t x, std::uint64_t m, std::uint64_t d) {
  return m == d ? x : x * m / d;
}
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
constexpr legacy::task_attrs stage_task_attributes = task_attr::cpu_default | task_attr::anonymous;  // 0x1804

// A batch of iterations claimed from one stage: `first` to `first + count - 1`.
struct claimed_batch {
  std::size_t stage;  // counted from 1
  std::uint64_t first;
  std::uint64_t count;
  // The stage's measured iteration cost when the batch was claimed (0: not yet known), whether the
  // batch is timed to refine it, and how many iterations the claim left that another task could
  // claim at once (none for a serial stage, which runs one batch at a time).
  std::uint64_t iteration_ns;
  bool timed;
  std::uint64_t left;
};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace

const std::size_t pipeline_instance_base::_max_active_tasks = 8;
const std::size_t pipeline_instance_base::_aggressive_fetch_cutoff_num_iters = 4;

pipeline_stage_instance::pipeline_stage_instance(pipeline_stage_skeleton_base* of, pipeline_instance_base* in)
    : degree(of->degree),
      stage_id(of->stage_id),
      slots(of->degree == 1 ? pipeline_instance_base::_max_active_tasks : of->degree),
      lookahead(of->lookahead),
      instance(in),
      skeleton(of),
      kind(of->kind),
      halve(!(of->kind < 2 || of->degree == 1)),
      completed_flags(new std::uint8_t[slots]()) {}

pipeline_stage_instance::~pipeline_stage_instance() = default;

namespace {
void destroy_parts(std::vector<pipeline_stage_instance*>& stages, std::vector<stage_buffer*>& buffers) {
  for (stage_buffer* buffer : buffers) delete buffer;
  for (pipeline_stage_instance* stage : stages) delete stage;
  buffers.clear();
  stages.clear();
}
}  // namespace

pipeline_instance_base::pipeline_instance_base(pipeline_skeleton_base* of)
    : group(nullptr), num_stages(of->num_stages), skeleton(of) {
  // Each reference is counted before its event fires, so an event callback that throws leaves a
  // reference that the clean-up below drops.
  try {
    skeleton->ref();
    stage_buffers.assign(num_stages, nullptr);
    stages.reserve(num_stages);
    for (pipeline_stage_skeleton_base* stage_skeleton : skeleton->stages) {
      pipeline_stage_instance* stage = new pipeline_stage_instance(stage_skeleton, this);
      if (!stages.empty()) {
        stage->prev = stages.back();
        stages.back()->next = stage;
      }
      stages.push_back(stage);
    }
    group = group_factory::create_named_leaf("pipieline instance.");
    group->ref();
  } catch (...) {
    destroy_parts(stages, stage_buffers);
    if (group != nullptr) group->unref();
    skeleton->unref();
    throw;
  }
}

pipeline_instance_base::~pipeline_instance_base() {
  skeleton->unref();
  destroy_parts(stages, stage_buffers);
  group->unref();
}

void pipeline_instance_base::check_launch_type(pipeline_launch_type type, unsigned line) const {
  if (type == without_sliding_window && skeleton->uses_sliding_windows) {
    KREL_THROW_AT(api_assert_exception, "include/krel/internal/patterns/pipeline/pipeline", line, "launch",
                  "Cannot launch without sliding window because some stages are using sliding windows.");
  }
}

void pipeline_instance_base::launch(std::size_t n, pipeline_launch_type type) {
  check_launch_type(type);
  iter_limited = n != 0;
  check_stage_io_type();
  skeleton->preprocess();
  initialize_stb(type);
  if (n != 0) setup_stage_total_iterations(n);
  // No stage task exists yet; sending the first one publishes everything above to it.
  active_tasks.store(1, std::memory_order_relaxed);
  if (n != 0) {
    send_stage_task<std::memory_order_relaxed>(1, type, true);
  } else {
    send_stage_task<std::memory_order_seq_cst>(1, type, true);
  }
}

void pipeline_instance_base::check_stage_io_type() const {
  for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
    if (stages[i]->skeleton->get_output_type_hash() != stages[i + 1]->skeleton->get_input_type_hash()) {
      const std::size_t id = stages[i]->stage_id;
      KREL_THROW_AT(api_assert_exception, "src/lib/internal/patterns/pipeline/pipeline", 34, "check_stage_io_type",
                    "Stage %zu's output type should match stage %zu's input type.", id, id + 1);
    }
  }
}

void pipeline_instance_base::check_stage_sliding_window_size() const {
  for (const pipeline_stage_instance* stage : stages) {
    const pipeline_stage_skeleton_base& s = *stage->skeleton;
    if (s.window_size != 0 && s.window_size < s.required_window) {
      KREL_THROW_AT(api_assert_exception, "src/lib/internal/patterns/pipeline/pipeline", 44,
                    "check_stage_sliding_window_size", "Stage %zu's sliding window size is too small (expect >= %zu).",
                    static_cast<std::size_t>(stage->stage_id), static_cast<std::size_t>(s.required_window));
    }
  }
}

void pipeline_instance_base::initialize_stages() {
  for (pipeline_stage_instance* stage : stages) {
    const std::uint64_t m = stage->skeleton->downstream_num;
    const std::uint64_t d = stage->skeleton->downstream_den;
    stage->downstream_num = m;
    stage->downstream_den = d;
    stage->min_window = std::max(ceil_div(m, d), stage->slots);
    stage->next_lookahead = stage->next != nullptr ? stage->next->lookahead : 0;
    stage->max_ahead = stage->min_window + ceil_div(m * stage->next_lookahead, d);
  }
}

void pipeline_instance_base::initialize_stb(pipeline_launch_type type) {
  initialize_stages();
  for (pipeline_stage_instance* stage : stages) {
    const std::uint64_t capacity = stage->skeleton->capacity;
    stage->skeleton->create_buffer(stage_buffers[stage->stage_id], capacity, type);
    stage->capacity = capacity;
    stage->halve = stage->kind > pipeline_stage_skeleton_base::serial && stage->degree != 1 ? true : split_serial_work;
  }
}

void pipeline_instance_base::setup_stage_total_iterations(std::size_t n) {
  // Before any stage task exists: sending the first one publishes the limits.
  stages.front()->limit.store(n, std::memory_order_relaxed);
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const pipeline_stage_instance& p = *stages[i - 1];
    stages[i]->limit.store(p.limit.load(std::memory_order_relaxed) * p.downstream_den / p.downstream_num,
                           std::memory_order_relaxed);
  }
}

void pipeline_instance_base::perform_cpu_stage(std::size_t k, std::size_t i, pipeline_launch_type type,
                                               std::memory_order order) {
  if (order == std::memory_order_relaxed) {
    perform_stage<std::memory_order_relaxed>(k, i, type);
  } else {
    perform_stage<std::memory_order_seq_cst>(k, i, type);
  }
}

// The limit loads take the order as a constant: a run-time order argument makes the compiler emit
// the strongest load whatever the argument is.
template <std::memory_order Order>
void pipeline_instance_base::perform_stage(std::size_t k, std::size_t i, pipeline_launch_type type) {
  pipeline_stage_instance& stage = *stages[k];
  std::size_t first = 0;
  std::size_t count = 0;
  stage_buffer* input = nullptr;
  if (k > 0) {
    const pipeline_stage_instance& p = *stages[k - 1];
    const std::uint64_t m = p.downstream_num;
    const std::uint64_t d = p.downstream_den;
    first = m > d ? ratio_ceil(i - 1, m, d) + 1 : ratio_ceil(i, m, d);
    const std::uint64_t last = std::min<std::uint64_t>(ratio_ceil(i + stage.lookahead, m, d), p.limit.load(Order));
    count = last + 1 > first ? last + 1 - first : 0;
    input = stage_buffers[k - 1];
  }
  const std::uint64_t limit = stage.limit.load(Order);
  const std::size_t context_limit = limit == pipeline_stage_instance::no_limit ? 0 : limit;
  stage_buffer* const output = stage_buffers[k];
  if (type == with_sliding_window) {
    stage.skeleton->execute_stage(first, count, input, i, output, i, context_limit, &stage, this, type);
    return;
  }
  if (output != nullptr && i % stage.capacity == 0) output->new_block(i / stage.capacity);
  stage.skeleton->execute_stage(first, count, input, i, output, i, context_limit, &stage, this, type);
  if (k == 0 || input == nullptr || i <= stage.slots || i % stage.slots != 0) return;
  // Frees the previous stage's output up to the oldest item a later iteration still reads.
  pipeline_stage_instance& p = *stages[k - 1];
  const std::uint64_t m = p.downstream_num;
  const std::uint64_t d = p.downstream_den;
  const std::uint64_t needed = m > d ? ceil_div((i - stage.degree - 1) * m, d) : ceil_div((i - stage.degree) * m, d) - 1;
  // A buffer that frees nothing per chunk would never catch up.
  while (input->chunk != 0 && input->chunk + p.released < needed) {
    input->release_chunk();
    p.released += input->chunk;
  }
}

bool pipeline_instance_base::is_abandoned() const {
  return aborted.load(std::memory_order_acquire) || group->is_canceled();
}

template <std::memory_order Order>
task* pipeline_instance_base::launch_stb(pipeline_launch_type type) {
  pipeline_instance_base* const self = this;
  return make_cputask(stage_task_attributes, [self, type] { self->run_stage_tasks<Order>(1, type); }, group);
}

template <std::memory_order Order>
task* pipeline_instance_base::pipeline_task_aggressive_fetch(std::size_t start, pipeline_launch_type type) {
  pipeline_instance_base* const self = this;
  return make_cputask(stage_task_attributes, [self, start, type] { self->run_stage_tasks<Order>(start, type); },
                      group);
}

template <std::memory_order Order>
bool pipeline_instance_base::send_stage_task(std::size_t start, pipeline_launch_type type, bool launch_task) {
  // Counted before it exists, so that the group cannot look empty while the task is on its way.
  group->inc_task_counter();
  task* t;
  try {
    t = launch_task ? launch_stb<Order>(type) : pipeline_task_aggressive_fetch<Order>(start, type);
  } catch (...) {
    group->dec_task_counter(group_misc::lattice_lock_policy::take_lock);
    if (launch_task) throw;
    return false;
  }
  send_to_runtime(t, nullptr, true, nullptr);
  return true;
}

namespace {

// Claims the next batch of stage j (counted from 1) when its mutex is free and it has work. `alone`:
// no other stage task of the run was active when the pass began.
template <std::memory_order Order>
bool try_claim(pipeline_stage_instance& stage, pipeline_launch_type type, std::size_t j, bool alone,
               claimed_batch& batch) {
  if (!stage.lock.try_lock()) return false;
  std::lock_guard<std::mutex> hold(stage.lock, std::adopt_lock);
  const std::uint64_t f = stage.fetched;
  const std::uint64_t c = stage.done.load(std::memory_order_relaxed);  // its writers hold the lock
  // A serial stage runs one batch at a time, in order.
  if (stage.degree == 1 && f > c) return false;

  std::uint64_t a = unbounded;
  if (const pipeline_stage_instance* p = stage.prev; p != nullptr) {
    // Acquire: the predecessor's completed iterations have written what this stage reads.
    const std::uint64_t p_done = p->done.load(std::memory_order_acquire);
    a = ratio_floor(p_done, p->downstream_den, p->downstream_num);
    if (p_done < p->limit.load(Order)) a = a > stage.lookahead ? a - stage.lookahead : 0;
  }
  if (type == with_sliding_window && stage.next != nullptr) {
    const std::uint64_t x_done = stage.next->done.load(std::memory_order_acquire);
    // ⌊((x_done + next_lookahead + 1) × m − 1) / d⌋ + slots
    const std::uint64_t ahead =
        ratio_ceil(x_done + stage.next_lookahead + 1, stage.downstream_num, stage.downstream_den) - 1 + stage.slots;
    a = std::min(a, std::max(ahead, stage.max_ahead));
  }
  a = std::min(a, stage.limit.load(Order));
  const std::uint64_t top = std::min(a, c + stage.slots);
  if (top <= f) return false;
  // How many of the top - f claimable iterations the claim takes departs from halving them when
  // `halve` is set: a measured stage's claim is cut to its pace's batch span, and one made while no
  // other stage task is active, which nobody could share, is not halved. Any count from 1 to
  // top - f claims the front of the same claimable range under the same lock and leaves the rest
  // claimable at the next pass of this or another task: every iteration is still claimed once, a
  // serial stage still has one batch in flight and runs its iterations in order, and every bound is
  // unchanged. Only how iterations are grouped into batches differs, which already depended on
  // what was available at each claim.
  std::uint64_t n = top - f;
  const std::uint64_t cost = stage.pace.iteration_ns();
  if (stage.halve && !(alone && cost != 0)) n = (n + 1) / 2;
  n = stage.pace.batch_size(n);
  stage.fetched = f + n;
  batch = {j, f + 1, n, cost, stage.pace.time_batch(n), stage.degree == 1 ? 0 : top - f - n};
  return true;
}

// Marks `ran` iterations from `first` completed and advances done over the completed prefix; a
// timed batch (took_ns not 0) refines the stage's pace.
void record_completion(pipeline_stage_instance& stage, std::uint64_t first, std::uint64_t ran, std::uint64_t took_ns) {
  std::lock_guard<std::mutex> hold(stage.lock);
  if (took_ns != 0) stage.pace.record(ran, took_ns);
  std::uint64_t done = stage.done.load(std::memory_order_relaxed);
  if (stage.kind == pipeline_stage_skeleton_base::parallel && stage.degree > 1) {
    for (std::uint64_t i = first; i < first + ran; ++i) stage.completed_flags[i % stage.degree] = 1;
    while (stage.completed_flags[(done + 1) % stage.degree]) {
      stage.completed_flags[(done + 1) % stage.degree] = 0;
      ++done;
    }
  } else {
    done += ran;
  }
  // Release: publishes the iterations' work to the stages that read done without the lock.
  stage.done.store(done, std::memory_order_release);
}

// The spacing between two passes of a stage task that waits for work. It first offers the processor
// to other ready threads: on a busy machine the waiting task leaves it to the workers that run the
// iterations it waits for.
void wait_between_passes() {
  std::this_thread::yield();
  const stage_pace::clock::time_point until = stage_pace::clock::now() + stage_pace::pass_spacing;
  do relax();
  while (stage_pace::clock::now() < until);
}

}  // namespace

// Another stage task, starting at `stage`, when the calling thread has nothing queued. Stage tasks
// come out only where one can take over work worth its cost: a claim that left claimable
// iterations of a measured stage behind, or a batch of a stage not yet measured that turned out
// long. How many stage tasks there are decides neither which iterations run, nor in what order,
// nor when the run is over (the last active task decides that); with one worker there is only
// ever one.
template <std::memory_order Order>
void pipeline_instance_base::bring_out_helper(std::size_t stage, pipeline_launch_type type) {
  if (searching_tasks.load(std::memory_order_relaxed) != 0 || get_load_on_current_thread() != 0) return;
  // Counted by a task that is itself counted, so the count cannot reach zero meanwhile.
  active_tasks.fetch_add(1, std::memory_order_relaxed);
  if (!send_stage_task<Order>(stage, type, false)) active_tasks.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t pipeline_instance_base::costliest_iteration_ns() const {
  std::uint64_t costliest = 0;
  for (const pipeline_stage_instance* stage : stages) costliest = std::max(costliest, stage->pace.iteration_ns());
  return costliest;
}

template <std::memory_order Order>
void pipeline_instance_base::run_stage_tasks(std::size_t start, pipeline_launch_type type) {
  std::size_t s = start;
  std::size_t idle = 0;
  stage_pace::clock::duration patience{};
  stage_pace::clock::time_point idle_until{};
  for (;;) {
    // A canceled group or a stage function that threw ends the run: nothing records the
    // iterations that will not run, so waiting for them would never end.
    if (is_abandoned()) {
      if (idle != 0) searching_tasks.fetch_sub(1, std::memory_order_relaxed);
      active_tasks.fetch_sub(1, std::memory_order_acq_rel);
      if (aborted.load(std::memory_order_acquire)) return;
      abort_task();
    }

    claimed_batch batch{};
    bool claimed = false;
    const bool alone = active_tasks.load(std::memory_order_relaxed) == 1;
    for (std::size_t j = s; j >= 1 && !claimed; --j) claimed = try_claim<Order>(*stages[j - 1], type, j, alone, batch);

    if (claimed) {
      if (idle != 0) searching_tasks.fetch_sub(1, std::memory_order_relaxed);
      pipeline_stage_instance& stage = *stages[batch.stage - 1];
      // The helper comes out before the batch runs, so that it takes the rest meanwhile.
      const bool helped = batch.iteration_ns * batch.left >= stage_pace::helper_worth_ns;
      if (helped) bring_out_helper<Order>(batch.stage, type);
      const stage_pace::clock::time_point started =
          batch.timed ? stage_pace::clock::now() : stage_pace::clock::time_point{};
      std::uint64_t ran = 0;
      try {
        for (std::uint64_t i = batch.first; i < batch.first + batch.count; ++i) {
          if (i > stage.limit.load(Order)) break;
          perform_stage<Order>(batch.stage - 1, i, type);
          ++ran;
        }
      } catch (...) {
        aborted.store(true, std::memory_order_release);
        active_tasks.fetch_sub(1, std::memory_order_acq_rel);
        throw;
      }
      std::uint64_t took_ns = 0;
      if (batch.timed) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(stage_pace::clock::now() - started);
        took_ns = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed.count()));
      }
      record_completion(stage, batch.first, ran, took_ns);
      if (!helped && batch.iteration_ns == 0 && batch.left != 0 && took_ns >= stage_pace::helper_worth_ns) {
        bring_out_helper<Order>(batch.stage, type);
      }
      s = batch.stage == num_stages ? batch.stage : batch.stage + 1;
      idle = 0;
      continue;
    }

    // The task ends after a number of fruitless passes. While a costly iteration may be running,
    // it goes on passing, spaced, for a while, as long as its thread has nothing else queued: the
    // running iteration's completion brings work back, which the task then takes instead of a
    // helper brought out later. When a task ends decides neither which iterations run nor in
    // what order; the run's end is still decided by the last active task below.
    if (idle == 0) {
      searching_tasks.fetch_add(1, std::memory_order_relaxed);
      patience = stage_pace::patience(costliest_iteration_ns());
      if (patience != stage_pace::clock::duration::zero()) idle_until = stage_pace::clock::now() + patience;
    }
    if (++idle < _aggressive_fetch_cutoff_num_iters) continue;
    if (patience != stage_pace::clock::duration::zero() && stage_pace::clock::now() < idle_until &&
        get_load_on_current_thread() == 0) {
      wait_between_passes();
      continue;
    }
    searching_tasks.fetch_sub(1, std::memory_order_relaxed);
    // Acquire-release: the last task reads the done values the other tasks published.
    if (active_tasks.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
    const pipeline_stage_instance& last = *stages.back();
    if (last.done.load(std::memory_order_acquire) >= last.limit.load(Order)) return;
    // The last task keeps searching until the run is over; nothing else can count a task now.
    active_tasks.store(1, std::memory_order_relaxed);
    idle = 0;
    s = num_stages;
  }
}

}  // namespace krel::internal

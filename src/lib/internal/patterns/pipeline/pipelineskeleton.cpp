// Skeleton preprocessing: rate reduction, window capacities and merge marking.

#include <krel/exception.hh>
#include <krel/internal/patterns/pipeline/pipelineskeleton.hh>
#include <krel/internal/util/throw.hh>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <typeinfo>

namespace krel::internal {

namespace {

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The in-flight share of a stage: its degree when it runs iterations concurrently, else the
// eight-iteration window of a serial stage.
constexpr std::uint64_t default_window = 8;

// A stage's reduced share of its successor's rate, and the smallest window it may declare.
struct reduced_rate {
  std::uint64_t num = 1;
  std::uint64_t den = 1;
  std::uint64_t required_window = 0;
};

// Reduces the rates of every stage after the first into its predecessor's entry; the last entry
// keeps 1:1 and no required window.
std::vector<reduced_rate> reduce_rates(const std::vector<pipeline_stage_skeleton_base*>& stages) {
  std::vector<reduced_rate> reduced(stages.size());
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const pipeline_stage_skeleton_base& c = *stages[i];
    const pipeline_stage_skeleton_base& p = *stages[i - 1];
    const std::uint64_t g = std::gcd(c.rate_num, c.rate_den);
    const std::uint64_t m = c.rate_num / g;
    const std::uint64_t d = c.rate_den / g;
    const std::uint64_t r = p.kind == pipeline_stage_skeleton_base::parallel && p.degree >= 2 ? p.degree : default_window;
    reduced[i - 1] = {m, d, std::max(r, ceil_div(m, d)) + ceil_div(m * c.lookahead, d)};
  }
  return reduced;
}

bool has_zero_rate(const std::vector<pipeline_stage_skeleton_base*>& stages) {
  for (std::size_t i = 1; i < stages.size(); ++i)
    if (stages[i]->rate_num == 0 || stages[i]->rate_den == 0) return true;
  return false;
}

}  // namespace

stage_buffer::~stage_buffer() = default;
pipeline_stage_skeleton_base::~pipeline_stage_skeleton_base() = default;

pipeline_skeleton_base::~pipeline_skeleton_base() {
  for (pipeline_stage_skeleton_base* stage : stages) delete stage;
}

void pipeline_skeleton_base::add_cpu_stage(pipeline_stage_skeleton_base* stage) {
  if (launched.load(std::memory_order_acquire)) {
    delete stage;
    KREL_THROW_AT(api_exception, "include/krel/internal/patterns/pipeline/pipelineskeleton", 769, "add_cpu_stage",
                  "Cannot add stage after the pipeline is launched.");
  }
  stage->stage_id = num_stages;
  try {
    stages.push_back(stage);
  } catch (...) {
    delete stage;
    throw;
  }
  ++num_stages;
  if (stage->window_size != 0) uses_sliding_windows = true;
}

void pipeline_skeleton_base::preprocess() {
  std::unique_lock<mutex> hold(m_preprocess_lock);
  if (preprocessed) return;

  // A rate with a zero term has no reduced form: refused before any field changes.
  if (has_zero_rate(stages)) {
    hold.unlock();
    KREL_THROW(api_assert_exception, "A stage's rate needs a non-zero numerator and denominator.");
  }
  const std::vector<reduced_rate> reduced = reduce_rates(stages);
  for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
    const std::uint64_t declared = stages[i]->window_size;
    if (declared != 0 && declared < reduced[i].required_window) {
      hold.unlock();
      KREL_THROW_AT(api_assert_exception, "src/lib/internal/patterns/pipeline/pipelineskeleton", 45, "preprocess",
                    "The sliding window is too small for correct pipeline execution (should be >= %zu).",
                    static_cast<std::size_t>(reduced[i].required_window));
    }
  }

  for (std::size_t i = 0; i < stages.size(); ++i) {
    pipeline_stage_skeleton_base& s = *stages[i];
    s.downstream_num = reduced[i].num;
    s.downstream_den = reduced[i].den;
    if (i + 1 < stages.size()) s.required_window = reduced[i].required_window;
  }

  for (std::size_t i = 0; i < stages.size(); ++i) {
    pipeline_stage_skeleton_base& s = *stages[i];
    const std::uint64_t m = s.downstream_num;
    const std::uint64_t d = s.downstream_den;
    const std::uint64_t v = i + 1 < stages.size() ? stages[i + 1]->lookahead + 1 : 1;
    const std::uint64_t in_flight = s.degree > 1 ? s.degree : default_window;
    s.capacity = std::max(in_flight, ceil_div(m, d)) + ceil_div(v * m, d);
  }

  // Each stage is tested against its successor; the walk moves on to the successor whether or not
  // the pair merges.
  for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
    pipeline_stage_skeleton_base& s = *stages[i];
    const pipeline_stage_skeleton_base& n = *stages[i + 1];
    s.merge_with_next = s.downstream_num == 1 && s.downstream_den == 1 && n.lookahead == 0 &&
                        s.degree == n.degree && !s.merge_blocked;
  }

  preprocessed = true;
}

bool pipeline_skeleton_base::is_valid() const {
  if (stages.empty()) return true;
  // Computed apart from the fields: a query must not race a launch's preprocess. The values equal
  // the preprocessed ones.
  if (has_zero_rate(stages)) return false;
  const std::vector<reduced_rate> reduced = reduce_rates(stages);
  for (std::size_t i = 0; i + 1 < stages.size(); ++i)
    if (stages[i]->get_output_type_hash() != stages[i + 1]->get_input_type_hash()) return false;
  if (stages.front()->get_input_type_hash() != typeid(void).hash_code()) return false;
  if (stages.back()->window_size != 0) return false;
  for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
    const std::uint64_t declared = stages[i]->window_size;
    if (declared != 0 && declared < reduced[i].required_window) return false;
  }
  return true;
}

}  // namespace krel::internal

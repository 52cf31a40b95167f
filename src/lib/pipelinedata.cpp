// The stage context's operations on the run.

#include <krel/internal/patterns/pipeline/pipeline.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/util/throw.hh>
#include <krel/pipelinedata.hh>

namespace krel {

pipeline_context_base::~pipeline_context_base() = default;

std::size_t pipeline_context_base::get_stage_id() const { return m_stage->stage_id; }

bool pipeline_context_base::has_iter_limit() const { return m_instance->iter_limited; }

void pipeline_context_base::stop_pipeline() {
  if (m_stage->stage_id != 0) {
    KREL_THROW_AT(internal::api_assert_exception, "src/lib/pipelinedata", 31, "stop_pipeline",
                  "Only the first stage can stop the pipeline.");
  }
  if (m_instance->iter_limited) {
    KREL_THROW_AT(internal::api_assert_exception, "src/lib/pipelinedata", 33, "stop_pipeline",
                  "Cannot stop pipelines launched with iteration limit.");
  }
  if (m_instance->stopped.exchange(1, std::memory_order_acq_rel) != 0) return;
  // Release: the stage tasks' loads of the limits (sequentially consistent in a run without count)
  // see the limits whole, first stage first.
  std::vector<internal::pipeline_stage_instance*>& stages = m_instance->stages;
  stages.front()->limit.store(m_iteration, std::memory_order_release);
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const internal::pipeline_stage_instance& p = *stages[i - 1];
    stages[i]->limit.store(p.limit.load(std::memory_order_acquire) * p.downstream_den / p.downstream_num,
                           std::memory_order_release);
  }
}

void pipeline_context_base::cancel_pipeline() { m_instance->group->cancel(); }

}  // namespace krel

/*
 * Builds pipelines whose stages do no work of their own but hand the arguments of each run to a
 * callback. A test fills in options, the stage constructor copies them into the fields inherited
 * from the skeleton base, and execute_stage packs its arguments into a stage_call. Stages given a
 * chunk size also supply a buffer that logs the requests made of it under its own mutex.
 */
#pragma once

// A stage skeleton whose rate, look-ahead, window and types a test chooses, and which reports every
// call of its function with the input range it was given.
//
//   skeleton_ref skeleton = probe_skeleton({options{}, options{}.rate(2, 1)});
//   skeleton->add_cpu_stage(new probe_stage(options{}.parallel_of(4), on_call));

#include <krel/internal/patterns/pipeline/pipelineskeleton.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>
#include <typeinfo>

namespace krel_test {

// The arguments of one execute_stage call, without the buffers and the launch type. The pointers
// are copied as received, and nothing here keeps their targets alive.
struct stage_call {
  std::size_t first_input;
  std::size_t input_count;
  std::size_t iteration;
  std::size_t limit;
  krel::internal::pipeline_stage_instance* stage;
  krel::internal::pipeline_instance_base* instance;
};

// An output buffer that records what the runs without sliding window ask of it.
class recording_buffer final : public krel::internal::stage_buffer {
 public:
  // The chunk field is inherited, so it is assigned in the body; a member initialiser cannot name
  // it.
  explicit recording_buffer(std::size_t chunk_size) { chunk = chunk_size; }
  void new_block(std::size_t block) override {
    std::lock_guard<std::mutex> hold(m_guard);
    m_blocks.push_back(block);
  }
  void release_chunk() override {
    std::lock_guard<std::mutex> hold(m_guard);
    ++m_releases;
  }
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording.
  std::vector<std::size_t> blocks() {
    std::lock_guard<std::mutex> hold(m_guard);
    return m_blocks;
  }
  std::size_t releases() {
    std::lock_guard<std::mutex> hold(m_guard);
    return m_releases;
  }

 private:
  std::mutex m_guard;
  std::vector<std::size_t> m_blocks;
  std::size_t m_releases = 0;
};

class probe_stage final : public krel::internal::pipeline_stage_skeleton_base {
 public:
  struct options {
    std::uint32_t kind_value = serial;
    std::uint64_t degree_value = 1;
    std::uint64_t rate_num_value = 1, rate_den_value = 1;
    std::uint64_t lookahead_value = 0;
    std::uint64_t window_value = 0;
    // The hash of void stands for no type, so a default stage declares neither input nor output.
    std::size_t input_hash = typeid(void).hash_code();
    std::size_t output_hash = typeid(void).hash_code();
    std::size_t buffer_chunk = 0;  // 0: no output buffer

    // Each setter returns the object itself, so calls chain on a temporary, as in
    // options{}.rate(2, 1).window(4). Copy the result within the same expression, because a
    // reference to it would dangle afterwards.
    options& buffer_of(std::size_t chunk) { buffer_chunk = chunk; return *this; }

    options& parallel_of(std::uint64_t d) { kind_value = parallel; degree_value = d; return *this; }
    options& rate(std::uint64_t n, std::uint64_t d) { rate_num_value = n; rate_den_value = d; return *this; }
    options& look_ahead(std::uint64_t l) { lookahead_value = l; return *this; }
    options& window(std::uint64_t w) { window_value = w; return *this; }
    options& input(const std::type_info& t) { input_hash = t.hash_code(); return *this; }
    options& output(const std::type_info& t) { output_hash = t.hash_code(); return *this; }
  };

  explicit probe_stage(const options& o, std::function<void(const stage_call&)> on_call = {})
      : m_input_hash(o.input_hash), m_output_hash(o.output_hash), m_buffer_chunk(o.buffer_chunk),
        m_on_call(std::move(on_call)) {
    kind = o.kind_value;
    degree = o.degree_value;
    rate_num = o.rate_num_value;
    rate_den = o.rate_den_value;
    lookahead = o.lookahead_value;
    window_size = o.window_value;
  }

  void create_buffer(krel::internal::stage_buffer*& out, std::size_t, krel::internal::pipeline_launch_type) override {
    // With a chunk size of 0 the caller's pointer is set to null rather than left untouched.
    out = m_buffer_chunk != 0 ? new recording_buffer(m_buffer_chunk) : nullptr;
  }
  void execute_stage(std::size_t first, std::size_t count, krel::internal::stage_buffer*, std::size_t,
                     krel::internal::stage_buffer*, std::size_t iteration, std::size_t limit,
                     krel::internal::pipeline_stage_instance* stage, krel::internal::pipeline_instance_base* instance,
                     krel::internal::pipeline_launch_type) override {
    // Calling an empty std::function would throw, hence the test. No lock is held here, so a
    // callback that may run on several threads must guard its own data.
    if (m_on_call) m_on_call(stage_call{first, count, iteration, limit, stage, instance});
  }
  pipeline_stage_skeleton_base* clone() override { return new probe_stage(*this); }
  void release_function(pipeline_stage_skeleton_base*& p) override {
    delete p;
    p = nullptr;
  }
  std::size_t get_output_type_hash() override { return m_output_hash; }
  std::size_t get_input_type_hash() override { return m_input_hash; }

 private:
  // Private, so that copies are made through clone(). The callback is copied too: what it captured
  // by reference is shared with the original, while captures by value become separate.
  probe_stage(const probe_stage&) = default;

  std::size_t m_input_hash;
  std::size_t m_output_hash;
  std::size_t m_buffer_chunk;
  std::function<void(const stage_call&)> m_on_call;
};

using skeleton_ref = krel::internal::krel_shared_ptr<krel::internal::pipeline_skeleton_base>;

// A fresh skeleton with probe stages that report nothing.
inline skeleton_ref probe_skeleton(std::initializer_list<probe_stage::options> stages) {
  skeleton_ref skeleton(new krel::internal::pipeline_skeleton_base());
  // Stages are added in list order, each without a callback.
  for (const probe_stage::options& o : stages) skeleton->add_cpu_stage(new probe_stage(o));
  return skeleton;
}

}  // namespace krel_test

#include <krel/exception.hh>
#include <krel/internal/memalloc/alignedmalloc.hh>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// What memalign does for the next call: pass through, fail, or hand out a misaligned block.
enum class memalign_mode { pass_through, fail, misaligned };
memalign_mode g_mode = memalign_mode::pass_through;
void* g_misaligned_block = nullptr;

}  // namespace

// The library's objects are linked into this program, so their memalign calls come here.
extern "C" void* memalign(std::size_t alignment, std::size_t size) {
  switch (g_mode) {
    case memalign_mode::fail:
      return nullptr;
    case memalign_mode::misaligned: {
      // A heap block that free() accepts, at an address that is no multiple of `alignment`. Heaps
      // place blocks of different sizes differently, so the size grows until one lands off.
      std::vector<void*> aligned;
      void* block = nullptr;
      for (std::size_t extra = 0; block == nullptr && extra < 1024 * 16; extra += 16) {
        void* candidate = std::malloc(size + extra);
        if (reinterpret_cast<std::uintptr_t>(candidate) % alignment != 0)
          block = candidate;
        else
          aligned.push_back(candidate);
      }
      for (void* unused : aligned) std::free(unused);
      g_misaligned_block = block;
      return block;
    }
    case memalign_mode::pass_through:
      break;
  }
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

namespace {

using krel::internal::krel_aligned_free;
using krel::internal::krel_aligned_malloc;

class AlignedMallocTest : public testing::Test {
 protected:
  void TearDown() override { g_mode = memalign_mode::pass_through; }
};

TEST_F(AlignedMallocTest, BlockIsAMultipleOfTheAlignment) {
  for (std::size_t alignment : {16u, 128u, 4096u}) {
    void* block = krel_aligned_malloc(alignment, 13600);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << alignment;
    krel_aligned_free(block);
  }
}

TEST_F(AlignedMallocTest, FailureIsReturnedAsNull) {
  g_mode = memalign_mode::fail;
  EXPECT_EQ(krel_aligned_malloc(128, 13600), nullptr);
}

// The misaligned block is freed before the exception leaves (the leak checker of the address
// sanitizer build would report it otherwise).
TEST_F(AlignedMallocTest, MisalignedBlockIsFreedAndRaisesAFatalException) {
  g_mode = memalign_mode::misaligned;
  try {
    krel_aligned_malloc(4096, 13600);
    FAIL() << "no exception (misaligned block made: " << (g_misaligned_block != nullptr) << ")";
  } catch (const krel::internal::fatal_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/alignedmalloc: 59 krel_aligned_malloc(): address obtained is not aligned");
  }
}

}  // namespace

/*
 * Checks how main-memory arenas get, share, copy and give up storage, and that the base class
 * refuses what a type does not provide. Most tests follow the allocation kind: get_ptr or allocate
 * turns none into owned, bind_allocate gives bound, memory handed in gives external, and
 * deallocate goes back to none. Exception texts are compared in full, so a changed wording in the
 * library shows up here. Several tests write through an arena or let it die and rely on
 * AddressSanitizer to report a wrong extent or a wrong free.
 */
#include <krel/internal/buffer/arena.hh>

#include "buffer_test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace {

using krel::internal::arena;
using krel::internal::copy_arenas;
using krel::internal::fatal_exception;
using krel::internal::mainmem_arena;
using krel_test::what_thrown;

// An arena type that overrides only what it must, so the base class answers everything else.
class bare_arena : public arena {
 public:
  explicit bare_arena(std::uint64_t type) : arena(type) {}
  // Reports success without providing storage. This override would hide the other allocate
  // overloads of the base, so the using-declaration after it brings them back; the first test
  // needs the one with two arguments.
  bool allocate(std::size_t) override { return true; }
  using arena::allocate;
  void deallocate() override {}

 protected:
  void do_copy_from(arena*) override {}
  void do_copy_to(arena*) override {}
};

TEST(Arena, BaseClassOperationsThatATypeMustProvideThrowNamingTheMethod) {
  bare_arena base(1);
  mainmem_arena main;
  struct row {
    std::function<void()> operation;
    const char* text;
  };
  // The last two rows expect one text from two objects: a main-memory arena answers is_cacheable
  // with the same refusal as the bare one.
  const row rows[] = {
      {[&] { base.allocate(nullptr, 8); },
       "include/krel/internal/buffer/arena: 97 allocate(): Calling allocate method of base class arena"},
      {[&] { base.bind_allocate(&main); },
       "include/krel/internal/buffer/arena: 103 bind_allocate(): Calling bind_allocate method of base class arena"},
      {[&] { base.get_ptr(); },
       "include/krel/internal/buffer/arena: 121 get_ptr(): Calling get_ptr() method of base class arena"},
      {[&] { base.is_cacheable(); },
       "include/krel/internal/buffer/arena: 151 is_cacheable(): is_cacheable() is currently only supported for "
       "ion_arena"},
      {[&] { main.is_cacheable(); },
       "include/krel/internal/buffer/arena: 151 is_cacheable(): is_cacheable() is currently only supported for "
       "ion_arena"},
  };
  for (const row& r : rows) EXPECT_EQ(what_thrown<fatal_exception>(r.operation), r.text);
}

TEST(Arena, CopyRefusesOtherTypesCheckingTheSourceFirst) {
  bare_arena other_source(1), other_target(2);
  mainmem_arena main;
  // Neither arena is usable here, yet only the source is named, which pins the order of the two
  // checks. With a usable source, the next call gets as far as the target.
  EXPECT_EQ(what_thrown<fatal_exception>([&] { copy_arenas(&other_source, &other_target); }),
            "include/krel/internal/buffer/arena: 530 copy_arenas(): Source Arena is of unsupported type");
  EXPECT_EQ(what_thrown<fatal_exception>([&] { copy_arenas(&main, &other_target); }),
            "include/krel/internal/buffer/arena: 260 copy_arenas(): Destination Arena is of unsupported type");
  EXPECT_EQ(main.get_alloc_type(), arena::none) << "a refused copy gives no storage";
}

TEST(Arena, FirstAddressOfAnArenaWithoutStorageIsOwnedStorageOfItsSize) {
  mainmem_arena empty;
  EXPECT_EQ(empty.get_type(), 0u);
  EXPECT_EQ(empty.get_alloc_type(), arena::none);
  // Asking for the address is what allocates. Even with size 0 the kind changes from none to owned
  // and the pointer is not null.
  EXPECT_NE(empty.get_ptr(), nullptr);
  EXPECT_EQ(empty.get_alloc_type(), arena::owned);
  EXPECT_EQ(empty.get_size(), 0u);

  // A null address counts as no storage, but the size given with it is kept, so the first get_ptr
  // allocates these 32 bytes.
  mainmem_arena external_at_null(nullptr, 32);
  void* storage = external_at_null.get_ptr();
  EXPECT_NE(storage, nullptr);
  EXPECT_EQ(external_at_null.get_alloc_type(), arena::owned);
  EXPECT_EQ(external_at_null.get_ptr(), storage) << "allocated once";
  std::memset(storage, 1, 32);  // ASan: the storage is 32 bytes long
}

TEST(Arena, BindingFollowsAChainToItsRootAndDeletingBoundArenasFreesNothing) {
  mainmem_arena root;
  root.allocate(16);
  // On the heap so that the test decides when each one dies: middle first, then leaf, both while
  // root lives on.
  auto middle = std::make_unique<mainmem_arena>();
  auto leaf = std::make_unique<mainmem_arena>();
  middle->bind_allocate(&root);
  // The leaf is bound through middle but reports root as its partner, so it does not depend on
  // middle staying alive.
  leaf->bind_allocate(middle.get());
  EXPECT_EQ(middle->get_bound_to(), &root);
  EXPECT_EQ(leaf->get_bound_to(), &root);
  EXPECT_EQ(leaf->get_alloc_type(), arena::bound);
  EXPECT_EQ(leaf->get_size(), 16u);
  EXPECT_EQ(leaf->get_ptr(), root.get_ptr());

  // For a bound arena this drops only the link; the 16 bytes belong to root and stay.
  leaf->deallocate();
  EXPECT_EQ(leaf->get_bound_to(), nullptr);
  EXPECT_EQ(leaf->get_alloc_type(), arena::none);
  EXPECT_EQ(leaf->get_size(), 16u) << "deallocate keeps the size";
  middle.reset();
  leaf.reset();
  std::memset(root.get_ptr(), 7, 16);  // ASan: still the root's storage
}

TEST(Arena, BindingGivesAnEmptyRootItsStorageFirst) {
  // Has a size but no storage, so binding must make root allocate its 8 bytes before the view can
  // share them.
  mainmem_arena root(nullptr, 8);
  mainmem_arena view;
  view.bind_allocate(&root);
  EXPECT_EQ(root.get_alloc_type(), arena::owned);
  EXPECT_EQ(view.get_ptr(), root.get_ptr());
}

TEST(Arena, ExternalStorageIsForgottenNeverFreed) {
  std::array<unsigned char, 8> application_memory{};
  {
    mainmem_arena external(application_memory.data(), application_memory.size());
    EXPECT_EQ(external.get_alloc_type(), arena::external);
    EXPECT_EQ(external.get_ptr(), application_memory.data());
    // The arena only borrows the array, so deallocate forgets the address and leaves the bytes
    // alone.
    external.deallocate();
    EXPECT_EQ(external.get_alloc_type(), arena::none);
  }
  mainmem_arena deleted_while_external(application_memory.data(), application_memory.size());
  // Destroyed at scope end: freeing stack memory would be reported by ASan.
}

TEST(Arena, RegionGivesExternalStorageWhateverItsType) {
  std::array<unsigned char, 8> region_memory{};
  krel_test::test_region ion(krel::internal::internal_memregion::ion_memory, region_memory.data());
  mainmem_arena over_region;
  // The region is of ion type, yet a main-memory arena takes its address as it would any borrowed
  // pointer.
  over_region.allocate(&ion, region_memory.size());
  EXPECT_EQ(over_region.get_alloc_type(), arena::external);
  EXPECT_EQ(over_region.get_ptr(), region_memory.data());
  EXPECT_EQ(over_region.get_size(), 8u);
}

TEST(Arena, CopyMovesExactlyTheTargetsSize) {
  std::array<unsigned char, 24> source_bytes, target_bytes;
  source_bytes.fill(0xAB);
  target_bytes.fill(0);
  mainmem_arena source(source_bytes.data(), 24);
  // The source offers 24 bytes and this arena covers 16, so 16 are copied. The last 8 bytes of the
  // array lie outside the arena and must stay 0.
  mainmem_arena target(target_bytes.data(), 16);
  copy_arenas(&source, &target);
  EXPECT_EQ(std::count(target_bytes.begin(), target_bytes.begin() + 16, 0xAB), 16);
  EXPECT_EQ(std::count(target_bytes.begin() + 16, target_bytes.end(), 0), 8) << "nothing beyond the target's size";
}

TEST(Arena, CopyGivesATargetWithoutStorageOwnedStorageOfTheSourcesSize) {
  std::array<unsigned char, 12> source_bytes;
  source_bytes.fill(5);
  mainmem_arena source(source_bytes.data(), source_bytes.size());
  // Neither storage nor size: the copy has to allocate 12 bytes, the source's size, before it can
  // move anything.
  mainmem_arena target;
  copy_arenas(&source, &target);
  EXPECT_EQ(target.get_alloc_type(), arena::owned);
  EXPECT_EQ(target.get_size(), 12u);
  EXPECT_EQ(std::memcmp(target.get_ptr(), source_bytes.data(), 12), 0);
}

// A copy between arenas that share their storage must copy nothing: memcpy onto itself is
// undefined, and a root whose storage moved would be overwritten.
class copy_watching_arena : public mainmem_arena {
 public:
  using mainmem_arena::mainmem_arena;
  int address_queries = 0;
  // As a virtual override it also sees the calls that the library makes through an arena pointer,
  // so a copy that fetched this address for memcpy would be counted.
  void* get_ptr() override {
    ++address_queries;
    return mainmem_arena::get_ptr();
  }
};

TEST(Arena, CopyBetweenArenasSharingStorageCopiesNothing) {
  mainmem_arena root;
  root.allocate(8);
  std::memset(root.get_ptr(), 3, 8);
  copy_watching_arena view;
  view.bind_allocate(&root);
  // Restarts the count so that nothing the binding did is charged to the copy.
  view.address_queries = 0;
  copy_arenas(&root, &view);
  EXPECT_EQ(view.address_queries, 0) << "bound to the source: not even its address is taken";

  std::array<unsigned char, 8> shared{};
  // Neither is bound to the other here, so only comparing the two addresses can reveal that they
  // share storage.
  mainmem_arena first(shared.data(), 8), second(shared.data(), 8);
  copy_arenas(&first, &second);  // the same address: no memcpy onto itself (ASan reports overlap)
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers through these macros; compilers with __has_feature are asked in the
// next branch. That question is nested because a preprocessor without __has_feature could not
// parse it in the same condition.
#define KREL_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KREL_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(KREL_TEST_SANITIZER_ALLOCATOR)
constexpr bool under_sanitizer_allocator = true;
#else
constexpr bool under_sanitizer_allocator = false;
#endif

TEST(Arena, FailedAllocationThrowsBadAllocAndKeepsSizeAndKind) {
  if (under_sanitizer_allocator) GTEST_SKIP() << "the sanitizers' allocator stops on an impossible allocation";
  mainmem_arena target(nullptr, 4);
  // Leaves the arena in the state none with the size 4 still remembered, which is the state the
  // failed call must preserve.
  target.deallocate();
  // Half the address range cannot be provided, so the allocation fails. Storing the new size
  // before the allocation succeeded would break the size check below.
  EXPECT_THROW(target.allocate(SIZE_MAX / 2), std::bad_alloc);
  EXPECT_EQ(target.get_alloc_type(), arena::none);
  EXPECT_EQ(target.get_size(), 4u);
}

}  // namespace

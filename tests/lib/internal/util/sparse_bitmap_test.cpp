/*
 * Checks a set of numbers stored as 64-bit chunks, each with a base that is a multiple of 64, kept
 * in base order. Sets are built number by number with of(), then compared through to_string(),
 * which shows bases in decimal, bits in hexadecimal and the hash. An empty set shows as one chunk
 * at base 0 with no bits, and that form also decides how subset() treats empty sets. The tests
 * cover insertion order, hashing, union, subset, equality, copying and moving.
 */
#include <krel/internal/util/sparse_bitmap.hh>

#include <gtest/gtest.h>

#include <vector>
#include <ostream>
#include <utility>

namespace krel::internal {

// Lets gtest print a set in failure messages; it must be in the namespace of sparse_bitmap for
// argument-dependent lookup to find it.
void PrintTo(const sparse_bitmap& set, std::ostream* out) { *out << set.to_string(); }

}  // namespace krel::internal

namespace {

using krel::internal::sparse_bitmap;

// set() returns true for a number already present as well, so lists with duplicates such as {5, 5,
// 69, 5} pass this check, and the result does not tell whether a number was new.
sparse_bitmap of(const std::vector<std::size_t>& numbers) {
  sparse_bitmap set;
  for (std::size_t b : numbers) EXPECT_TRUE(set.set(b));
  return set;
}

// The hash is stated twice, inside text and as a number, so that to_string() and hash() are
// checked separately.
struct text_case {
  const char* name;
  std::vector<std::size_t> numbers;  // set in this order
  const char* text;
  std::uint64_t hash;
};

void PrintTo(const text_case& c, std::ostream* out) { *out << c.name; }

class SparseBitmapText : public testing::TestWithParam<text_case> {};

TEST_P(SparseBitmapText, ListsTheChunksInBaseOrderAndTheHash) {
  const sparse_bitmap set = of(GetParam().numbers);
  EXPECT_EQ(set.to_string(), GetParam().text);
  EXPECT_EQ(set.hash(), GetParam().hash);
}

// The hash is the sum of each chunk's bits and its base shifted left by 15. For {3, 200, 70} the
// bits are 8 + 0x40 + 0x100 = 328 and the bases (64 + 192) << 15 = 8388608, together 8388936.
// {200, 70, 3} must give the same text and hash, since insertion order may not show.
INSTANTIATE_TEST_SUITE_P(
    Sets, SparseBitmapText,
    testing::Values(
        text_case{"Empty", {}, "[(@0 0) ] (hv = 0)", 0},
        text_case{"OneChunkAboveZeroIsHeldInline", {70}, "[(@64 40) ] (hv = 2097216)", 2097216},
        text_case{"TwoChunks", {1, 64}, "[(@0 2) (@64 1) ] (hv = 2097155)", 2097155},
        text_case{"InsertedBetween", {3, 200, 70}, "[(@0 8) (@64 40) (@192 100) ] (hv = 8388936)", 8388936},
        text_case{"InsertedBeforeTheInlineChunk", {70, 3}, "[(@0 8) (@64 40) ] (hv = 2097224)", 2097224},
        text_case{"InsertedBeforeTheInlineChunkOfTwo", {200, 70, 3}, "[(@0 8) (@64 40) (@192 100) ] (hv = 8388936)",
                  8388936},
        text_case{"RepeatedNumberIsSetOnce", {5, 5, 69, 5}, "[(@0 20) (@64 20) ] (hv = 2097216)", 2097216},
        text_case{"HighestBitOfAChunk", {63, 127}, "[(@0 8000000000000000) (@64 8000000000000000) ] (hv = 2097152)",
                  2097152},
        text_case{"LargeNumber", {500}, "[(@448 10000000000000) ] (hv = 4503599642050560)", 4503599642050560},
        text_case{"ChunksOfThirtyTwoBitIds", {0, 32}, "[(@0 100000001) ] (hv = 4294967297)", 4294967297}),
    [](const testing::TestParamInfo<text_case>& info) { return info.param.name; });

// Different sets can share a hash: this one has the value that {63, 127} has above, where the two
// top bits add up to 2^64 and vanish. Equal hashes therefore do not prove equal sets.
TEST(SparseBitmap, HashWrapsModuloTwoToTheSixtyFour) {
  sparse_bitmap set;
  for (std::size_t b = 0; b < 64; ++b) set.set(b);
  set.set(64);
  // 0xffffffffffffffff + 1 + (64 << 15)
  EXPECT_EQ(set.to_string(), "[(@0 ffffffffffffffff) (@64 1) ] (hv = 2097152)");
  EXPECT_EQ(set.popcount(), 65u);
}

TEST(SparseBitmap, PopcountCountsEveryChunk) {
  EXPECT_EQ(of({}).popcount(), 0u);
  EXPECT_EQ(of({3, 70, 200, 201}).popcount(), 4u);
}

struct union_case {
  const char* name;
  std::vector<std::size_t> a, b, expected;
  const char* text;
};

void PrintTo(const union_case& c, std::ostream* out) { *out << c.name; }

class SparseBitmapUnion : public testing::TestWithParam<union_case> {};

// Into a set with old contents, which are dropped.
TEST_P(SparseBitmapUnion, EqualsTheSetBuiltNumberByNumber) {
  const sparse_bitmap a = of(GetParam().a);
  const sparse_bitmap b = of(GetParam().b);
  // The old numbers occupy chunks 0 and 960, so leftovers would show both in a chunk the result
  // may use and in one it never does.
  sparse_bitmap u = of({1000, 7});
  u.set_union(a, b);
  EXPECT_EQ(u, of(GetParam().expected));
  EXPECT_EQ(u.to_string(), GetParam().text);
  // Compares with the length of the list, so expected must not name a number twice.
  EXPECT_EQ(u.popcount(), GetParam().expected.size());
}

// The empty chunk of an empty operand must not reach the result: {} with {70} gives only the chunk
// at 64. Only when both operands are empty does the chunk at base 0 remain.
INSTANTIATE_TEST_SUITE_P(
    Sets, SparseBitmapUnion,
    testing::Values(
        union_case{"Overlapping", {3, 70}, {70, 200}, {3, 70, 200}, "[(@0 8) (@64 40) (@192 100) ] (hv = 8388936)"},
        union_case{"BothInTheFirstWord", {1, 5}, {2, 5}, {1, 2, 5}, "[(@0 26) ] (hv = 38)"},
        union_case{"Interleaved", {0, 128}, {64, 192}, {0, 64, 128, 192},
                   "[(@0 1) (@64 1) (@128 1) (@192 1) ] (hv = 12582916)"},
        union_case{"OneChunkAboveZeroEach", {70}, {130}, {70, 130}, "[(@64 40) (@128 4) ] (hv = 6291524)"},
        union_case{"EmptyAndAboveZero", {}, {70}, {70}, "[(@64 40) ] (hv = 2097216)"},
        union_case{"AboveZeroAndEmpty", {70, 200}, {}, {70, 200}, "[(@64 40) (@192 100) ] (hv = 8388928)"},
        union_case{"BothEmpty", {}, {}, {}, "[(@0 0) ] (hv = 0)"}),
    [](const testing::TestParamInfo<union_case>& info) { return info.param.name; });

// The target is the first operand, then the second, then both. A union that cleared its target
// before reading the operands would lose numbers here.
TEST(SparseBitmap, UnionMayNameItsOwnTarget) {
  sparse_bitmap u = of({3, 70});
  u.set_union(u, of({70, 200}));
  EXPECT_EQ(u, of({3, 70, 200}));
  u.set_union(of({1}), u);
  EXPECT_EQ(u, of({1, 3, 70, 200}));
  u.set_union(u, u);
  EXPECT_EQ(u, of({1, 3, 70, 200}));
}

struct subset_case {
  const char* name;
  std::vector<std::size_t> self, other;
  bool expected;
};

void PrintTo(const subset_case& c, std::ostream* out) {
  *out << of(c.self).to_string() << " over " << of(c.other).to_string();
}

class SparseBitmapSubset : public testing::TestWithParam<subset_case> {};

// The object is the containing set and the argument the contained one, so {3, 70, 200} with
// argument {70, 200} is true and the reverse is false.
TEST_P(SparseBitmapSubset, HoldsWhenEveryChunkOfTheOtherMeetsOneWithItsBits) {
  EXPECT_EQ(of(GetParam().self).subset(of(GetParam().other)), GetParam().expected);
}

// Both a missing chunk and a missing bit must give false: {70} has no chunk at 0 for {3}, while
// {3, 70} and {3, 71} share the chunk at 64 but differ in its bits.
INSTANTIATE_TEST_SUITE_P(
    Sets, SparseBitmapSubset,
    testing::Values(subset_case{"ProperSubsetOfLaterChunks", {3, 70, 200}, {70, 200}, true},
                    subset_case{"SameSet", {3, 70, 200}, {3, 70, 200}, true},
                    subset_case{"FirstChunkOnly", {3, 70, 200}, {3}, true},
                    subset_case{"Superset", {70, 200}, {3, 70, 200}, false},
                    subset_case{"ChunkMissing", {70}, {3}, false},
                    subset_case{"BitMissingInASharedChunk", {3, 70}, {3, 71}, false},
                    subset_case{"LastChunkMissing", {3, 70}, {3, 70, 200}, false},
                    subset_case{"BitMissingInTheInlineChunk", {3}, {4}, false},
                    subset_case{"BitMissingInTheLastChunk", {64, 200}, {201}, false},
                    // An empty other set counts as a subset only of sets that have a chunk at
                    // base 0.
                    subset_case{"EmptyInASetWithBaseZero", {3}, {}, true},
                    subset_case{"EmptyInEmpty", {}, {}, true},
                    subset_case{"EmptyInASetWithoutBaseZero", {70}, {}, false}),
    [](const testing::TestParamInfo<subset_case>& info) { return info.param.name; });

TEST(SparseBitmap, EqualityComparesTheChunkLists) {
  EXPECT_EQ(of({3, 70}), of({70, 3}));
  EXPECT_FALSE(of({3}) == of({3, 70}));
  EXPECT_FALSE(of({3, 70}) == of({3}));
  EXPECT_FALSE(of({70}) == of({71}));
  // 70 is 64 + 6 and 134 is 128 + 6, so the bits are the same and only the base tells the sets
  // apart.
  EXPECT_FALSE(of({70}) == of({134}));
  EXPECT_EQ(of({}), sparse_bitmap());
}

TEST(SparseBitmap, CopiesAreDeepAndIndependent) {
  const sparse_bitmap original = of({3, 70, 200});
  sparse_bitmap copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.hash(), original.hash());
  // 300 adds a chunk at base 256 and 71 changes the existing one at 64, so a shared list or a
  // shared chunk would show in the original.
  copy.set(300);
  copy.set(71);
  EXPECT_EQ(original.to_string(), "[(@0 8) (@64 40) (@192 100) ] (hv = 8388936)");

  sparse_bitmap assigned = of({1000, 2000});
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned.set(5);
  EXPECT_EQ(original, of({3, 70, 200}));

  const sparse_bitmap& same = assigned;
  // Self-assignment must keep the numbers; freeing the target's chunks before copying would lose
  // them.
  assigned = same;
  EXPECT_EQ(assigned, of({3, 5, 70, 200}));
}

TEST(SparseBitmap, MovesTakeTheChunksAndLeaveTheSourceEmpty) {
  sparse_bitmap source = of({3, 70, 200});
  sparse_bitmap moved(std::move(source));
  EXPECT_EQ(moved.to_string(), "[(@0 8) (@64 40) (@192 100) ] (hv = 8388936)");
  // A moved-from set is a proper empty set, equal to a new one, and can be filled again as the
  // next lines do.
  EXPECT_EQ(source.to_string(), "[(@0 0) ] (hv = 0)");
  source.set(9);
  EXPECT_EQ(source, of({9}));

  sparse_bitmap target = of({500, 600});
  target = std::move(moved);
  EXPECT_EQ(target, of({3, 70, 200}));
  EXPECT_EQ(moved, sparse_bitmap());

  sparse_bitmap& alias = target;
  // Moving a set onto itself must keep its contents, which is more than the standard library
  // promises for its own containers.
  target = std::move(alias);
  EXPECT_EQ(target, of({3, 70, 200}));

  // Called unqualified so that argument-dependent lookup finds the swap that belongs to
  // sparse_bitmap.
  swap(target, source);
  EXPECT_EQ(target, of({9}));
  EXPECT_EQ(source, of({3, 70, 200}));
}

}  // namespace

// Topology discovery and board identification over fixture trees written by the tests.

#include "lib/internal/system/board.hh"
#include "lib/internal/system/platform.hh"
#include "lib/internal/system/topology.hh"

#include <krel/internal/scheduler/runtime_state.hh>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace krel::internal {
namespace {

namespace fs = std::filesystem;
using files = std::map<std::string, std::string>;
using values = std::vector<std::uint32_t>;

// A tree of system files below a fresh directory, made the platform root while it lives.
class fixture_tree {
 public:
  // The keys are absolute paths such as /sys/class/..., which write() places below the new
  // directory. All files are written before the root is switched, so code that reads through the
  // platform root finds the whole tree.
  explicit fixture_tree(const files& contents) {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "krel-board-XXXXXX").string();
    m_root = mkdtemp(pattern.data());
    for (const auto& [path, text] : contents) write(path, text);
    platform::testing::set_root(m_root);
  }
  // The root goes back to a fixed value, not to the one set before, so two trees must not live at
  // the same time: the first to end would take the root away from the other.
  ~fixture_tree() {
    platform::testing::set_root("");
    fs::remove_all(m_root);
  }
  void write(const std::string& path, const std::string& text) const {
    // The strings are joined with + because the / operator of fs::path would drop the root when
    // its right side is an absolute path.
    const fs::path file = m_root + path;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the code under test opens the file.
    std::ofstream(file) << text;
  }
  // Gives the full path, for functions such as read_value_list() that are handed a file name
  // themselves.
  std::string path(const std::string& inside) const { return m_root + inside; }

 private:
  std::string m_root;
};

// cpu_file(2, "online") gives /sys/devices/system/cpu/cpu2/online, without the fixture's root, so
// the result serves as a key of a files map.
std::string cpu_file(int core, const std::string& name) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(core) + "/" + name;
}

// Cores first..last online and sharing one cpufreq policy with the given frequencies.
void add_policy(files& tree, int first, int last, const std::string& freqs) {
  // For cores 4 to 7 this becomes "4 5 6 7 ". Every core of the policy gets the same full list, so
  // a reader learns the whole range from whichever core it looks at first.
  std::string affected;
  for (int core = first; core <= last; ++core) affected += std::to_string(core) + " ";
  for (int core = first; core <= last; ++core) {
    tree[cpu_file(core, "online")] = "1\n";
    tree[cpu_file(core, "cpufreq/affected_cpus")] = affected + "\n";
    tree[cpu_file(core, "cpufreq/scaling_available_frequencies")] = freqs;
  }
}

// The result is ascending whatever the order in the file, and a space before the newline adds no
// value.
TEST(ReadValueList, ParsesSpaceSeparatedValuesAscending) {
  const struct {
    const char* text;
    values expected;
  } cases[] = {
      {"300000 600000 \n", {300000, 600000}},
      {"600000 300000\n", {300000, 600000}},
      {"\n", {}},
      {"1  2", {0, 1, 2}},  // the empty token between two spaces reads as 0
      {"", {}},
  };
  for (const auto& one : cases) {
    fixture_tree tree(files{{"/list", one.text}});
    EXPECT_EQ(read_value_list(tree.path("/list").c_str()), one.expected) << '"' << one.text << '"';
  }
  // A missing file gives the same empty list as an empty one, so a caller can't tell the two
  // apart.
  EXPECT_EQ(read_value_list("/nonexistent/krel/list"), values{});
}

// The comparison is exact, without trimming: a leading or trailing space makes the core count as
// offline, and so does "11", although it begins with 1.
TEST(CpuTopology, OnlyAFirstLineOfExactlyOneIsOnline) {
  const struct {
    const char* text;
    bool online;
  } cases[] = {{"1\n", true}, {"1", true}, {"0\n", false}, {"11", false}, {" 1", false}, {"1 \n", false}};
  for (const auto& one : cases) {
    fixture_tree tree(files{{cpu_file(2, "online"), one.text}});
    EXPECT_EQ(cpu_topology::is_cpu_online(2), one.online) << '"' << one.text << '"';
    EXPECT_EQ(cpu_topology::is_cpu_offline(2), !one.online);
  }
  // Without an online file a core is not online. The homogeneous test below relies on this for
  // core 0.
  fixture_tree empty(files{});
  EXPECT_FALSE(cpu_topology::is_cpu_online(2));
}

// The cluster's range comes from the core count and its frequencies from one core. Here core 0 is
// not online, so core 1's list 900 300 600 is taken and sorted, the list of cores 4 to 7 is
// ignored, and the cluster still spans 0 to 7.
TEST(HomogeneousTopology, OneClusterOverAllCoresWithTheLowestOnlineCoresFrequencies) {
  files contents;
  add_policy(contents, 1, 3, "900 300 600 \n");
  add_policy(contents, 4, 7, "1200 2400 \n");
  fixture_tree tree(contents);  // core 0 has no online file
  homogeneous_cpu_topology topology;
  topology.discover(8);
  ASSERT_EQ(topology.state(), cpu_topology::discovered_one_cluster);
  // The size is asserted, which ends the test on failure, because the lines below index the first
  // element.
  ASSERT_EQ(topology.clusters().size(), 1u);
  EXPECT_EQ(topology.clusters()[0].first, 0u);
  EXPECT_EQ(topology.clusters()[0].last, 7u);
  // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(topology.clusters()[0].freqs, (values{300, 600, 900}));
  topology.discover(8);
  EXPECT_EQ(topology.clusters().size(), 1u) << "a second discovery must do nothing";
}

// The state stays at not_discovered here, whereas big_little_cpu_topology reports failed for the
// same empty tree.
TEST(HomogeneousTopology, NoOnlineCoreLeavesItUndiscovered) {
  fixture_tree tree(files{});
  homogeneous_cpu_topology topology;
  topology.discover(4);
  EXPECT_EQ(topology.state(), cpu_topology::not_discovered);
  EXPECT_TRUE(topology.clusters().empty());
}

// Reduces a cluster to its inclusive core range and top frequency, so that a whole discovery
// result can be compared and printed as one vector.
struct cluster_shape {
  std::uint64_t first;
  std::uint64_t last;
  std::uint32_t fastest;
  bool operator==(const cluster_shape& o) const { return first == o.first && last == o.last && fastest == o.fastest; }
};

// Lets a failed comparison print clusters in readable form, such as [4-7 @1800]. It stands in the
// type's own namespace so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const cluster_shape& c) {
  return out << '[' << c.first << '-' << c.last << " @" << c.fastest << ']';
}

std::vector<cluster_shape> shapes(const cpu_topology& topology) {
  std::vector<cluster_shape> result;
  // The frequency list is ascending, so its last element is the fastest; an empty list gives 0.
  // The order of clusters() is kept, which makes that order part of what the tests check.
  for (const auto& c : topology.clusters()) result.push_back({c.first, c.last, c.freqs.empty() ? 0 : c.freqs.back()});
  return result;
}

TEST(BigLittleTopology, DiscoversTheBoardsOfTheTable) {
  // Builds a tree from whole policies and then applies single-file changes, so each case states
  // just how it differs from a regular board.
  const auto board = [](std::initializer_list<std::tuple<int, int, const char*>> policies,
                        std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    files tree;
    for (const auto& [first, last, freqs] : policies) add_policy(tree, first, last, freqs);
    for (const auto& [path, text] : changes) {
      // This marker removes the file, which differs from an empty text: that leaves a file with
      // nothing in it, as in the case without affected_cpus.
      if (text == "<none>") {
        tree.erase(path);
      } else {
        // Besides replacing a text this can add a file that no policy made, such as the online
        // file of core 7 in the case where the second policy ends at core 6.
        tree[path] = text;
      }
    }
    return tree;
  };
  const struct {
    const char* name;
    files tree;
    std::size_t cores;
    // A state other than a discovered one doesn't imply an empty list: with core 0 offline, core
    // 1's policy still yields cluster 0-3, yet the state is not_discovered.
    std::uint32_t state;
    // The slower cluster comes first, so 4-7 at 1800 precedes 0-3 at 2400. When clusters merge,
    // 0-3 at 1800 and 4-6 at 2400 become 0-6 with the top frequency of the first. In the case of
    // the misleading policy, core 2 names cores 0 and 1, which adds 0-1 with core 2's 2400; the
    // walk then goes on to core 3, whose list gives 2-3.
    std::vector<cluster_shape> clusters;
  } cases[] = {
      {"two clusters of four, the faster one first in core order",
       board({{0, 3, "2400 \n"}, {4, 7, "1800 \n"}}), 8, cpu_topology::discovered_big_little,
       {{4, 7, 1800}, {0, 3, 2400}}},
      {"an online core without affected_cpus fails, keeping what was found",
       board({{0, 3, "1800 \n"}, {4, 7, "2400 \n"}}, {{cpu_file(4, "cpufreq/affected_cpus"), ""}}), 8,
       cpu_topology::failed, {{0, 3, 1800}}},
      {"an offline core after a cluster of three extends it",
       board({{0, 3, "1800 \n"}, {4, 6, "2400 \n"}}, {{cpu_file(7, "online"), "0\n"}}), 8,
       cpu_topology::discovered_big_little, {{0, 3, 1800}, {4, 7, 2400}}},
      {"an offline core strictly inside a cluster is covered",
       board({{0, 3, "1800 \n"}, {4, 7, "2400 \n"}}, {{cpu_file(5, "online"), "<none>"}}), 8,
       cpu_topology::discovered_big_little, {{0, 3, 1800}, {4, 7, 2400}}},
      {"an offline core on a cluster's first core abandons discovery",
       board({{0, 3, "1800 \n"}, {4, 7, "2400 \n"}}, {{cpu_file(0, "online"), "<none>"}}), 8,
       cpu_topology::not_discovered, {{0, 3, 1800}, {4, 7, 2400}}},
      {"small clusters of an eight-core board merge",
       board({{0, 3, "1800 \n"}, {4, 6, "2400 \n"}, {7, 7, "3000 \n"}}), 8, cpu_topology::discovered_big_little,
       {{0, 6, 1800}, {7, 7, 3000}}},
      {"a policy naming only earlier cores moves the walk on",
       board({{0, 1, "1800 \n"}, {2, 3, "2400 \n"}}, {{cpu_file(2, "cpufreq/affected_cpus"), "0 1\n"}}), 4,
       cpu_topology::discovered_big_little, {{0, 1, 1800}, {0, 1, 2400}, {2, 3, 2400}}},
      {"no online core at all fails", files{}, 4, cpu_topology::failed, {}},
  };
  for (const auto& one : cases) {
    fixture_tree tree(one.tree);
    // Each case needs a new object, because discovery leaves its state and clusters in it.
    big_little_cpu_topology topology;
    topology.discover(one.cores);
    EXPECT_EQ(topology.state(), one.state) << one.name;
    EXPECT_EQ(shapes(topology), one.clusters) << one.name;
  }
}

TEST(GpuTopology, TheListDecidesTheState) {
  {
    // The inner block ends this tree before the next is made; otherwise its destructor would reset
    // the root while the second tree is in use.
    fixture_tree tree(files{{"/sys/class/dlvk/dlvk-3d0/gpu_available_frequencies", "650000 180000 \n"}});
    gpu_topology gpu;
    gpu.discover();
    EXPECT_EQ(gpu.state(), gpu_topology::discovered);
    EXPECT_EQ(gpu.freqs(), (values{180000, 650000}));
  }
  fixture_tree empty(files{});
  gpu_topology gpu;
  gpu.discover();
  // A missing list is a state of its own, distinct from discovered.
  EXPECT_EQ(gpu.state(), gpu_topology::empty);
}

TEST(Board, PredicatesFollowThePropertyTheSocFilesAndTheImplementer) {
  // The filler and its newline put the implementer line at byte 141, behind the part of
  // /proc/cpuinfo that is skipped. At byte 0 the line is missed, and 1000 more characters move it
  // to byte 1141, past the read window.
  const std::string filler(140, '#');
  const std::string maker_cpuinfo = filler + "\nCPU implementer\t: 0x5a\n";
  const struct {
    const char* name;
    files tree;
    // The platform property, a known id and, for some ids, the implementer or revision all have to
    // fit. "zmbtest" passes as "zmb" does, but "zm" is too short.
    bool supported;
    bool chip_model;
    // This doesn't depend on the implementer: id 356 stays true where a wrong or unread
    // implementer makes the chip unsupported. A property of another family turns it off even for
    // id 450.
    bool big_little;
  } cases[] = {
      {"a plain supported chip", {{"/properties/ro.board.platform", "zmbtest"}, {"/sys/devices/soc0/soc_id", "415"}},
       true, false, false},
      {"the chip model", {{"/properties/ro.board.platform", "zkd"}, {"/sys/devices/soc0/soc_id", "439\n"}}, true,
       true, false},
      {"big.LITTLE through the older id file",
       {{"/properties/ro.board.platform", "zvp9"}, {"/sys/devices/system/soc/soc0/id", "450"}}, true, false, true},
      {"the newer id file wins",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "415"},
        {"/sys/devices/system/soc/soc0/id", "450"}},
       true, false, false},
      {"a property of two characters", {{"/properties/ro.board.platform", "zm"}, {"/sys/devices/soc0/soc_id", "415"}},
       false, false, false},
      {"another chip family", {{"/properties/ro.board.platform", "abc"}, {"/sys/devices/soc0/soc_id", "450"}},
       false, false, false},
      {"no property", {{"/sys/devices/soc0/soc_id", "450"}}, false, false, false},
      {"no id file", {{"/properties/ro.board.platform", "zmb"}}, false, false, false},
      {"an unknown id", {{"/properties/ro.board.platform", "zmb"}, {"/sys/devices/soc0/soc_id", "999"}}, false, false,
       false},
      {"a chip that needs the maker's implementer, found",
       {{"/properties/ro.board.platform", "zmb"}, {"/sys/devices/soc0/soc_id", "356"}, {"/proc/cpuinfo", maker_cpuinfo}},
       true, false, true},
      {"the implementer of another maker",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "356"},
        {"/proc/cpuinfo", filler + "\nCPU implementer\t: 0x41\n"}},
       false, false, true},
      {"the implementer within the skipped first bytes",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "356"},
        {"/proc/cpuinfo", "CPU implementer\t: 0x5a\n" + filler}},
       false, false, true},
      {"the implementer beyond the read window",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "356"},
        {"/proc/cpuinfo", filler + std::string(1000, '#') + "\nCPU implementer\t: 0x5a\n"}},
       false, false, true},
      {"the revision that the chip requires",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "321"},
        {"/sys/devices/soc0/revision", "2.0\n"}},
       true, false, false},
      {"another revision",
       {{"/properties/ro.board.platform", "zmb"},
        {"/sys/devices/soc0/soc_id", "321"},
        {"/sys/devices/system/soc/soc0/version", "1.0"}},
       false, false, false},
  };
  for (const auto& one : cases) {
    fixture_tree tree(one.tree);
    // The three predicates have to give new answers for each tree within one process, so a result
    // cached from an earlier call would break these checks.
    EXPECT_EQ(power::board::supported_chip(), one.supported) << one.name;
    EXPECT_EQ(power::board::orvo_6142_chip(), one.chip_model) << one.name;
    EXPECT_EQ(power::board::big_little_chip(), one.big_little) << one.name;
  }
}

// No fixture tree is made here, so the outcome depends on the machine that runs the test.
TEST(Board, ThisMachineIsNoSupportedBigLittleChip) {
  EXPECT_FALSE(power::is_valid_soc());
  EXPECT_FALSE(power::is_big_little_cpu_config());
  EXPECT_FALSE(g_is_big_little_soc);
  // All bits set stands for "no such core", in both the first and the last index of the pair.
  const std::uint64_t unknown = ~std::uint64_t{0};
  EXPECT_EQ(power::get_big_cores_indexes(), std::make_pair(unknown, unknown));
  EXPECT_EQ(power::max_cpu_cores(), g_num_cores);
  EXPECT_FALSE(power::is_this_big_core());
}

}  // namespace
}  // namespace krel::internal

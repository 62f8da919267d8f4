/*
 * Replays short scripts of register and unregister calls on a router::Registry and then checks
 * which id each account is left with. The rows pin one rule from several sides: an account has at
 * most one id, the first to come keeps it, and only that same id can end it. Steps build on the
 * state left by those before them, so their order matters, while each row starts from an empty
 * registry.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One call on the registry and what it must answer.
struct Step {
  enum Kind { kRegister, kUnregister } kind;
  uid_t account;
  int id;
  // The expected return value: true if the call changed the registry, false if it was refused or
  // found nothing to end.
  bool answer;
};

struct RegistryCase {
  const char* name;
  std::vector<Step> steps;
  // What Find gives afterwards, per account.
  std::vector<std::pair<uid_t, std::optional<int>>> found;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RegistryCase.
void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

constexpr auto R = Step::kRegister;
constexpr auto U = Step::kUnregister;

// A refused id is not queued: once 5 has ended, 6 gets the account only by registering again.
const RegistryCase kCases[] = {
    {"first_is_registered", {{R, 1000, 5, true}}, {{1000, 5}}},
    {"unregistered_account_has_none", {{R, 1000, 5, true}}, {{1001, std::nullopt}}},
    // Two copies that reconnect must not take it from each other in turns.
    {"second_of_the_account_refused_first_stays",
     {{R, 1000, 5, true}, {R, 1000, 6, false}},
     {{1000, 5}}},
    {"refused_one_ending_leaves_the_first",
     {{R, 1000, 5, true}, {R, 1000, 6, false}, {U, 1000, 6, false}},
     {{1000, 5}}},
    {"first_ending_lets_the_next_register",
     {{R, 1000, 5, true}, {R, 1000, 6, false}, {U, 1000, 5, true}, {R, 1000, 6, true}},
     {{1000, 6}}},
    {"ending_unregisters", {{R, 1000, 5, true}, {U, 1000, 5, true}}, {{1000, std::nullopt}}},
    {"ending_twice_unregisters_once",
     {{R, 1000, 5, true}, {U, 1000, 5, true}, {U, 1000, 5, false}},
     {{1000, std::nullopt}}},
    {"accounts_are_independent",
     {{R, 1000, 5, true}, {R, 1001, 6, true}, {U, 1001, 6, true}},
     {{1000, 5}, {1001, std::nullopt}}},
    {"an_id_ends_only_its_own_account", {{R, 1000, 5, true}, {U, 1001, 5, false}}, {{1000, 5}}},
    {"root_is_an_account_like_any", {{R, 0, 3, true}, {R, 0, 4, false}}, {{0, 3}}},
};

class RegistryTest : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryTest, Rules) {
  router::Registry registry;
  const RegistryCase& c = GetParam();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const bool answer = step.kind == R ? registry.Register(step.account, step.id)
                                       : registry.Unregister(step.account, step.id);
    // A wrong answer does not stop the script, so later steps may fail as a consequence; look at
    // the lowest index first, counted from 0.
    EXPECT_EQ(answer, step.answer) << "step " << i;
  }
  // Looks only at the final state, and only at the accounts the row lists.
  for (const auto& [account, id] : c.found) {
    EXPECT_EQ(registry.Find(account), id) << "account " << account;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

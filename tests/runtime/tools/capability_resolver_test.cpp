/*
 * Compares two ways of deciding whether a tool may use the capabilities its catalog entry lists.
 * Both resolvers go through the keys in order, and the first key that doesn't pass decides the
 * answer. One consults a permission store, whose rules can deny a key that would otherwise pass or
 * allow one that isn't recognised; the other has only the context to go by. For an unrecognised
 * key the first asks the user, while the second denies. Keys that need a workspace depend on
 * whether the context has a root.
 */
#include "runtime/tools/capability_resolver.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/permissions/permission_store.h"
#include "runtime/permissions/store_capability_resolver.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionRule;
using permissions::PermissionScopeKind;
using permissions::PermissionStore;
using permissions::StoreCapabilityResolver;

// The name matters because stored rules and messages refer to the tool by it; the description is
// filler.
ToolCatalogEntryMeta entry_with(std::string name, std::vector<std::string> keys) {
  auto entry = new_catalog_tool_entry(name, "d");
  entry.capabilities = std::move(keys);
  return entry;
}

// The capability context is always set, and the flag only decides whether it has a root. "Without
// a root" in these tests therefore means an empty context, not an absent one.
ToolExecutionContext context_with_root(bool with_root) {
  ToolExecutionContext ctx;
  auto cap = std::make_shared<CapabilityContext>();
  if (with_root) cap->primary_root = "/ws";
  ctx.capability_context = cap;
  return ctx;
}

TEST(CapabilityCheck, ClassesOfKeys) {
  CapabilityContext with_root;
  // An override root alone is enough to satisfy the workspace keys; primary_root stays unset here.
  with_root.override_root = "/o";
  CapabilityContext without_root;
  struct Case {
    const char* key;
    const CapabilityContext* ctx;
    CapabilityScopeClass cls;
  };
  // A null context is valid input: "network" is granted without one, while "python:exec" then
  // needs a workspace. Keys are case-sensitive, so "Network" is unrecognised, and having a root
  // doesn't make "mcp" known.
  const Case cases[] = {
      {"network", nullptr, CapabilityScopeClass::Granted},
      {"workspace:read", &with_root, CapabilityScopeClass::Granted},
      {"workspace:write", &without_root, CapabilityScopeClass::NeedsWorkspace},
      {"python:exec", nullptr, CapabilityScopeClass::NeedsWorkspace},
      {"Network", nullptr, CapabilityScopeClass::Unrecognised},
      {"mcp", &with_root, CapabilityScopeClass::Unrecognised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(classify_capability_scope(c.key, c.ctx), c.cls);
  }
}

// Both resolvers over one table; "store" rows run with a store holding the rules of the case.
TEST(CapabilityCheck, ResolverCases) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool with_root;
    std::vector<PermissionRule> rules;                               // added to the session scope
    std::vector<std::pair<std::string, PermissionDecision>> legacy;  // in the user file
    std::string store_backed;                                        // display text of the answer
    PermissionReason::Kind store_reason;
    std::string storeless;
    PermissionReason::Kind storeless_reason;
  };
  using K = PermissionReason::Kind;
  // Rows worth tracing: with {"network", "workspace:write"} and no root, network passes and the
  // second key causes the denial. With {"mcp", "workspace:write"} and no root, mcp already
  // decides, so the workspace is never mentioned. With no keys both resolvers allow, but they give
  // different reasons, which is why the reason kind is compared as well as the text.
  const Case cases[] = {
      {"no keys", {}, false, {}, {}, "allowed", K::StoredPolicy, "allowed", K::Capability},
      {"network with a stored deny",
       {"network"},
       true,
       {{"T",
         {PermissionScopeKind::Scope, "network"},
         PermissionDecision::Deny,
         permissions::RuleSource::Session}},
       {},
       "denied: Tool 'T' scope 'network' is denied by stored policy.",
       K::StoredPolicy,
       "allowed",
       K::Capability},
      {"workspace:write without a context root",
       {"network", "workspace:write"},
       false,
       {},
       {},
       "denied: Tool 'T' requires workspace capability (scope: workspace:write).",
       K::Capability,
       "denied: Tool 'T' requires workspace capability (scope: workspace:write). Authorize a workspace "
       "directory "
       "first.",
       K::Capability},
      {"python without a root",
       {"python:exec"},
       false,
       {},
       {},
       "denied: Tool 'T' requires workspace capability (scope: python:exec).",
       K::Capability,
       "denied: Tool 'T' requires a workspace context for Python execution.",
       K::Capability},
      {"mcp",
       {"mcp"},
       true,
       {},
       {},
       "ask required: Tool 'T' is an MCP tool and will call an external server. Do you want to allow it?",
       K::UnknownScope,
       "denied: Tool 'T' requests unknown capability scope 'mcp'. Deny by default.",
       K::UnknownScope},
      {"other unknown key",
       {"gpu"},
       true,
       {},
       {},
       "ask required: Tool 'T' requests capability scope 'gpu' which is not recognized. Do you want to allow "
       "it?",
       K::UnknownScope,
       "denied: Tool 'T' requests unknown capability scope 'gpu'. Deny by default.",
       K::UnknownScope},
      {"legacy AlwaysAllow lets mcp pass",
       {"mcp"},
       true,
       {},
       {{"T:mcp", PermissionDecision::AlwaysAllow}},
       "allowed",
       K::StoredPolicy,
       "denied: Tool 'T' requests unknown capability scope 'mcp'. Deny by default.",
       K::UnknownScope},
      {"the first deciding key ends the check",
       {"mcp", "workspace:write"},
       false,
       {},
       {},
       "ask required: Tool 'T' is an MCP tool and will call an external server. Do you want to allow it?",
       K::UnknownScope,
       "denied: Tool 'T' requests unknown capability scope 'mcp'. Deny by default.",
       K::UnknownScope},
  };
  tarvo::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, user-0.json, user-1.json and so on, so one case's legacy
    // entries can't leak into the next.
    const auto user_file = dir.path() / ("user-" + std::to_string(n++) + ".json");
    if (!c.legacy.empty()) {
      // Only the legacy map, no scope rule: the map is what decides.
      nlohmann::json legacy = nlohmann::json::object();
      // A legacy key joins tool and scope with a colon, as in "T:mcp", and the decision is stored
      // under its enum name.
      for (const auto& [k, d] : c.legacy) legacy[k] = std::string(enum_name(d));
      tarvo::testing::write_text_file(
          user_file, nlohmann::json{{"rules", nlohmann::json::array()}, {"legacy", legacy}}.dump());
    }
    // Built only after the file is written, so the legacy map is there whenever the store reads
    // it. Cases without legacy entries hand over a path where no file exists, and the store must
    // cope with that.
    auto store = std::make_shared<PermissionStore>(std::nullopt, user_file);
    for (const auto& rule : c.rules) store->add_rule(permissions::RuleSource::Session, rule);
    const auto entry = entry_with("T", c.keys);
    const auto ctx = context_with_root(c.with_root);

    const PermissionResult backed = StoreCapabilityResolver(store).resolve_capabilities(entry, {}, ctx);
    EXPECT_EQ(permission_result_text(backed), c.store_backed);
    // Allow, deny and ask results all carry a reason, so one generic visitor checks the kind
    // whichever of them came back.
    std::visit([&](const auto& r) { EXPECT_EQ(r.reason.kind, c.store_reason); }, backed);
    const PermissionResult bare = StorelessCapabilityResolver().resolve_capabilities(entry, {}, ctx);
    EXPECT_EQ(permission_result_text(bare), c.storeless);
    std::visit([&](const auto& r) { EXPECT_EQ(r.reason.kind, c.storeless_reason); }, bare);

    // Only the store-backed answer is examined, because no storeless row in the table expects an
    // ask.
    if (const auto* ask = std::get_if<PermissionAsk>(&backed)) {
      // The labels offer allowing once, allowing permanently and refusing, and their order is
      // pinned along with their text.
      EXPECT_EQ(ask->suggestions, (std::vector<std::string>{"仅本次允许", "永久允许", "拒绝"}));
      EXPECT_EQ(ask->remember_options,
                (std::vector<permissions::RuleSource>{permissions::RuleSource::Session,
                                                      permissions::RuleSource::Workspace,
                                                      permissions::RuleSource::User}));
      // If the user picks no other place, the approval lasts for the session. The path scope stays
      // empty because this question is about a capability, not a path.
      EXPECT_EQ(ask->default_destination, permissions::RuleSource::Session);
      EXPECT_FALSE(ask->path_auth_scope);
    }
  }
}

// A remembered approval of the ask (an Allow scope rule) lets the next call pass.
TEST(CapabilityCheck, RememberedApprovalPassesNextTime) {
  // With neither a workspace nor a user file, the rules of this store live in memory only.
  auto store = std::make_shared<PermissionStore>(std::nullopt, std::nullopt);
  StoreCapabilityResolver resolver(store);
  const auto entry = entry_with("mcp__fs__read", {"mcp"});
  const auto ctx = context_with_root(true);
  // The first call has to ask; otherwise the allow at the end would prove nothing about the rule.
  ASSERT_TRUE(std::holds_alternative<PermissionAsk>(resolver.resolve_capabilities(entry, {}, ctx)));
  // The rule names both the tool and the scope. The resolver isn't rebuilt after it is added, so
  // it must consult the shared store on each call and not a copy taken when it was constructed.
  store->add_rule(permissions::RuleSource::Session, {"mcp__fs__read",
                                                     {PermissionScopeKind::Scope, "mcp"},
                                                     PermissionDecision::Allow,
                                                     permissions::RuleSource::Session});
  EXPECT_TRUE(std::holds_alternative<PermissionAllow>(resolver.resolve_capabilities(entry, {}, ctx)));
}

}  // namespace
}  // namespace tarvo::runtime::tools

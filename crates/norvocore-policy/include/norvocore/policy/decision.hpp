// The vocabulary of policy: the effect a rule declares and a decision carries (`Decision`), the
// kind of actor a request comes from (`PolicyActorType`) and the severity a decision carries
// beside its effect (`PolicySeverity`). Plain values with their name tables; the JSON readers
// and writers derive from those tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "norvo/base/enum_table.hpp"

namespace norvocore::policy {

// The effect of a rule and of a decision. The order is the order of the accepted names listed in
// reading errors. Written in files by its snake-case name and in messages by its own name.
enum class Decision : std::uint8_t {
  Allow,
  Deny,
  Warn,
  RequireApproval,
  RequireReauthentication,
  RequireException,
  Pass,
  Fail,
  NotApplicable,
  Unknown,
};

constexpr auto enum_rows(Decision) {
  using Row = norvo::EnumRow<Decision>;
  return std::array{
      Row{Decision::Allow, "allow", "", "Allow"},
      Row{Decision::Deny, "deny", "", "Deny"},
      Row{Decision::Warn, "warn", "", "Warn"},
      Row{Decision::RequireApproval, "require_approval", "", "RequireApproval"},
      Row{Decision::RequireReauthentication, "require_reauthentication", "",
          "RequireReauthentication"},
      Row{Decision::RequireException, "require_exception", "", "RequireException"},
      Row{Decision::Pass, "pass", "", "Pass"},
      Row{Decision::Fail, "fail", "", "Fail"},
      Row{Decision::NotApplicable, "not_applicable", "", "NotApplicable"},
      Row{Decision::Unknown, "unknown", "", "Unknown"},
  };
}

// The message form of an effect ("NotApplicable"), as reports and error messages show it.
constexpr std::string_view message_form(Decision effect) { return norvo::display_name(effect); }

// The kind of actor a request comes from. It has a file name only: no message shows it.
enum class PolicyActorType : std::uint8_t {
  User,
  Administrator,
  Device,
  Service,
  Product,
  FederationPeer,
  System,
  Unknown,
};

constexpr auto enum_rows(PolicyActorType) {
  using Row = norvo::EnumRow<PolicyActorType>;
  return std::array{
      Row{PolicyActorType::User, "user", "", ""},
      Row{PolicyActorType::Administrator, "administrator", "", ""},
      Row{PolicyActorType::Device, "device", "", ""},
      Row{PolicyActorType::Service, "service", "", ""},
      Row{PolicyActorType::Product, "product", "", ""},
      Row{PolicyActorType::FederationPeer, "federation_peer", "", ""},
      Row{PolicyActorType::System, "system", "", ""},
      Row{PolicyActorType::Unknown, "unknown", "", ""},
  };
}

// The severity a decision carries, ordered from least to most severe. Nothing stores or reads
// it, so it has no file or command-line name.
enum class PolicySeverity : std::uint8_t {
  Info,
  Elevated,
  Critical,
};

constexpr auto enum_rows(PolicySeverity) {
  using Row = norvo::EnumRow<PolicySeverity>;
  return std::array{
      Row{PolicySeverity::Info, "", "", "Info"},
      Row{PolicySeverity::Elevated, "", "", "Elevated"},
      Row{PolicySeverity::Critical, "", "", "Critical"},
  };
}

// The severity that belongs to an effect: `Critical` for deny and fail, `Info` for every other
// effect. No effect maps to `Elevated`.
constexpr PolicySeverity severity_for(Decision effect) {
  switch (effect) {
    case Decision::Deny:
    case Decision::Fail:
      return PolicySeverity::Critical;
    case Decision::Allow:
    case Decision::Warn:
    case Decision::RequireApproval:
    case Decision::RequireReauthentication:
    case Decision::RequireException:
    case Decision::Pass:
    case Decision::NotApplicable:
    case Decision::Unknown:
      return PolicySeverity::Info;
  }
  return PolicySeverity::Info;
}

}  // namespace norvocore::policy

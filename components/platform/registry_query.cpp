/*
 * Answers a `reg query` for one string value from the per-user registry. It strips the HKCU or
 * HKEY_CURRENT_USER prefix, reads the value as REG_SZ, decodes its UTF-16 to UTF-8 and formats the
 * tool's output. Any failure along the way returns the default result: exit status 1 and empty
 * output.
 */
#include "platform/registry_query.hpp"

#include <array>
#include <optional>

#include "util/ascii.hpp"

namespace tolv::platform {
namespace {

// Compares the prefix ignoring ASCII case, and requires at least one byte after it. E.g.
// "hkcu\\Software" gives "Software", while "HKCU\\" alone gives nullopt.
std::optional<std::string_view> user_key(std::string_view key_path) {
  for (std::string_view root : std::array<std::string_view, 2>{"HKCU\\", "HKEY_CURRENT_USER\\"}) {
    if (key_path.size() > root.size() && util::equals_ascii_ignore_case(key_path.substr(0, root.size()), root)) {
      return key_path.substr(root.size());
    }
  }
  return std::nullopt;
}

}  // namespace

RegistryQueryOutput query_registry_value_output(std::string_view key_path, std::string_view value_name,
                                                const Registry& registry) {
  const auto key = user_key(key_path);
  if (!key) return {};
  // Only REG_SZ is accepted, so a value of another type fails with kUnsupportedType and yields the
  // default result.
  const auto value = registry.get_value(*key, value_name, RegistryTypes::kString);
  if (!value) return {};
  const auto text = registry_string_text(value->data);
  if (!text) return {};
  RegistryQueryOutput out;
  out.exit_status = 0;
  // The root is always printed in its long form, even when the caller wrote "HKCU\", followed by
  // the path as given after the prefix.
  out.output = "\r\nHKEY_CURRENT_USER\\";
  out.output.append(*key).append("\r\n    ").append(value_name).append("    REG_SZ    ").append(*text);
  out.output.append("\r\n\r\n");
  return out;
}

RegistryQueryOutput query_registry_value_output(std::string_view key_path, std::string_view value_name,
                                                const EnvLookup& env) {
  // Resolves the hive from the environment; an unresolvable data directory gives exit status 1.
  const auto registry = Registry::current_user(env);
  if (!registry) return {};
  return query_registry_value_output(key_path, value_name, *registry);
}

}  // namespace tolv::platform

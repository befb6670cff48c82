// Module metadata and its JSON form, capabilities, dependencies and health.
#include <gtest/gtest.h>

#include "qor/sdk/metadata.hpp"

using namespace qor::sdk;

TEST(ModuleMetadataJson, DefaultRecord) {
  // A default record serialises with fixed placeholders: name "unnamed", version "0.0.0", runtime
  // Native, a JSON null for health_check and an empty tags array.
  EXPECT_EQ(ModuleMetadata{}.to_json(),
            R"({"name":"unnamed","version":"0.0.0","description":"","author":"","runtime":"Native",)"
            R"("health_check":null,"tags":[]})");
}

TEST(ModuleMetadataJson, EscapesAndKeyOrder) {
  const ModuleMetadata m = ModuleMetadataBuilder()
                               .name("n")
                               .version("1.2.3")
                               .description("say \"hi\"\nnow\t\\ \x01 é")
                               .author("a")
                               .runtime(RuntimeTarget::Process)
                               .health_check("hc")
                               .tags({"x", "y\"z"});
  EXPECT_EQ(m.to_json(),
            "{\"name\":\"n\",\"version\":\"1.2.3\",\"description\":\"say \\\"hi\\\"\\nnow\\t\\\\ \\u0001 é\","
            "\"author\":\"a\",\"runtime\":\"Process\",\"health_check\":\"hc\",\"tags\":[\"x\",\"y\\\"z\"]}");
}

TEST(ModuleMetadataJson, BuilderTargetOnly) {
  const ModuleMetadata built = ModuleMetadataBuilder().runtime(RuntimeTarget::Wasm).build();
  ModuleMetadata expected;
  expected.runtime = RuntimeTarget::Wasm;
  EXPECT_EQ(built, expected);
  EXPECT_NE(built.to_json().find(R"("runtime":"Wasm")"), std::string::npos);
  // Assigning the builder itself to a ModuleMetadata converts it implicitly, and the record it
  // gives equals the one from build().
  const ModuleMetadata converted = ModuleMetadataBuilder().runtime(RuntimeTarget::Wasm);
  EXPECT_EQ(converted, built);
}

TEST(HealthStatusRecord, ConstructorsAndDetails) {
  EXPECT_EQ(HealthStatus::healthy().state, HealthState::Healthy);
  EXPECT_EQ(HealthStatus::healthy().message, "OK");
  EXPECT_EQ(HealthStatus::degraded("slow").state, HealthState::Degraded);
  EXPECT_EQ(HealthStatus::unhealthy("down").message, "down");
  // details is a std::map, so a second with_detail on the same key overwrites the first and only
  // "2" remains.
  const HealthStatus h = HealthStatus::healthy().with_detail("k", "1").with_detail("k", "2");
  EXPECT_EQ(h.details, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(DebugText, CapabilitiesAndDependency) {
  ModuleCapabilities caps;
  caps.provides = {"metrics", "a\"b"};
  // debug_string prints each string in double quotes with embedded quotes escaped, and an empty
  // list prints as [].
  EXPECT_EQ(caps.debug_string(),
            R"(ModuleCapabilities { provides: ["metrics", "a\"b"], consumes: [], events: [] })");
  EXPECT_EQ(ResolvedDependency("kv", "core", "1.0").debug_string(),
            R"(ResolvedDependency { service_name: "kv", provider: "core", version: "1.0" })");
}

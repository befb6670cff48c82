@0xf1c2a3b4d5e6f7a8;

# The boundary between host and module: the module context handed to init and
# on-ready, the message and request context of each request, the response a
# request yields, and the records of the module interface.
#
# Every declaration takes its default id; slots follow from the ordinals, so
# never renumber a field.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qor::wire");

struct Message {
  topic @0 :Text;
  payload @1 :Data;
  # Non-zero default: the wire holds the enumerant XOR 1, so an all-zero data
  # section reads as `normal`.
  priority @2 :MessagePriority = normal;
  ttlMs @3 :UInt64;
  correlationId @4 :Text;
}

enum MessagePriority {
  low @0;
  normal @1;
  high @2;
  critical @3;
}

# One entry of a text-to-text map.
struct Header {
  key @0 :Text;
  value @1 :Text;
}

struct QorError {
  code @0 :ErrorCode;
  message @1 :Text;
  details @2 :Text;
  context @3 :List(Header);
}

# Note: `internal` and `notImplemented` are in the opposite order from the
# SDK's own ErrorCode; conversions map them by name.
enum ErrorCode {
  init @0;
  configuration @1;
  moduleLoad @2;
  messageHandler @3;
  security @4;
  capability @5;
  timeout @6;
  notFound @7;
  invalidMessage @8;
  serviceUnavailable @9;
  internal @10;
  notImplemented @11;
}

struct Response {
  union {
    reply @0 :Message;
    error @1 :QorError;
    stream @2 :List(Message);
    forward @3 :ForwardResponse;
    deferred @4 :DeferredResponse;
  }
}

struct ForwardResponse {
  message @0 :Message;
  target @1 :Text;
}

struct DeferredResponse {
  timeoutMs @0 :UInt64;
  callbackToken @1 :Text;
}

struct RequestContext {
  traceId @0 :Text;
  sourceModule @1 :Text;
  depth @2 :UInt32;
  deadline @3 :UInt64;
  headers @4 :List(Header);
  security @5 :SecurityContext;
  union {
    noSession @6 :Void;
    session @7 :SessionToken;
  }
}

struct SecurityContext {
  identity @0 :Text;
  token @1 :Text;
  permissions @2 :List(Text);
  level @3 :SecurityLevel;
  sourceIp @4 :Text;
}

enum SecurityLevel {
  public @0;
  authenticated @1;
  privileged @2;
  admin @3;
}

struct SessionToken {
  instanceId @0 :Text;
  issuedAtMs @1 :UInt64;
  expiresAtMs @2 :UInt64;
}

struct ModuleContext {
  id @0 :Text;
  config @1 :ModuleConfig;
  capabilities @2 :ModuleCapabilities;
  metadata @3 :ModuleMetadata;
  # A ModuleServices capability (services.capnp). Typed as a plain capability
  # so that only services.capnp imports this file: the C++ generator cannot
  # compile two schema files that import each other. Same slot, same wire form.
  services @4 :Capability;
}

struct ModuleConfig {
  values @0 :List(ConfigEntry);
}

struct ConfigEntry {
  key @0 :Text;
  value @1 :ConfigValue;
}

struct ConfigValue {
  union {
    text @0 :Text;
    integer @1 :Int64;
    boolean @2 :Bool;
    float @3 :Float64;
    list @4 :List(ConfigValue);
    object @5 :List(ConfigEntry);
  }
}

struct ModuleCapabilities {
  provides @0 :List(Text);
  consumes @1 :List(Text);
  events @2 :List(Text);
}

struct ModuleMetadata {
  name @0 :Text;
  version @1 :Text;
  description @2 :Text;
  author @3 :Text;
  runtime @4 :RuntimeTarget;
  healthCheck @5 :Text;
  tags @6 :List(Text);
}

enum RuntimeTarget {
  native @0;
  wasm @1;
  process @2;
}

struct HealthStatus {
  state @0 :HealthState;
  message @1 :Text;
  details @2 :List(Header);
}

enum HealthState {
  healthy @0;
  degraded @1;
  unhealthy @2;
  unknown @3;
}

struct Metadata {
  source @0 :Text;
  timestampMs @1 :UInt64;
  headers @2 :List(Header);
}

struct Result {
  union {
    ok @0 :Void;
    err @1 :QorError;
  }
}

interface QorModule {
  init @0 (context :ModuleContext) -> (result :Result);
  handle @1 (message :Message, context :RequestContext) -> (response :Response);
  shutdown @2 () -> (result :Result);
  metadata @3 () -> (metadata :ModuleMetadata);
}

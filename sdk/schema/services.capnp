@0xa1b2c3d4e5f6a7b8;

# The host services as capability interfaces. The SDK reaches the host through
# the named service calls of ipc_services.capnp instead; these interfaces are
# generated so that hosts and tools share one vocabulary.
#
# Every declaration takes its default id (the interface ids are what a client
# puts on the wire when it starts a call), so never add an explicit id.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qor::wire::services");

using Module = import "module.capnp";

enum LogLevel {
  trace @0;
  debug @1;
  info @2;
  warn @3;
  error @4;
}

enum MessageTargetType {
  service @0;
  module @1;
  broadcast @2;
}

struct Asset {
  path @0 :Text;
  data @1 :Data;
  mimeType @2 :Text;
  sizeBytes @3 :UInt64;
}

struct AssetGetResult {
  union {
    asset @0 :Asset;
    notFound @1 :Void;
    error @2 :Module.QorError;
  }
}

struct ConfigGetResult {
  union {
    value @0 :Text;
    notFound @1 :Void;
  }
}

# The discriminant is placed after `value` (ordinal 0), so it lands in
# bits 16-31 here and in word 1 of the Int and Float results.
struct ConfigGetBoolResult {
  union {
    value @0 :Bool;
    notFound @1 :Void;
    parseError @2 :Text;
  }
}

struct ConfigGetIntResult {
  union {
    value @0 :Int64;
    notFound @1 :Void;
    parseError @2 :Text;
  }
}

struct ConfigGetFloatResult {
  union {
    value @0 :Float64;
    notFound @1 :Void;
    parseError @2 :Text;
  }
}

struct EventResult {
  union {
    event @0 :Module.Message;
    closed @1 :Void;
  }
}

struct KvGetResult {
  union {
    value @0 :Data;
    notFound @1 :Void;
    error @2 :Module.QorError;
  }
}

struct KvDeleteResult {
  union {
    deleted @0 :Bool;
    error @1 :Module.QorError;
  }
}

struct LogField {
  key @0 :Text;
  value @1 :LogValue;
}

struct LogValue {
  union {
    text @0 :Text;
    integer @1 :Int64;
    float @2 :Float64;
    boolean @3 :Bool;
    error @4 :Module.QorError;
  }
}

struct MessageTarget {
  type @0 :MessageTargetType;
  name @1 :Text;
}

interface ModuleServices {
  kv @0 () -> (store :KvStore);
  bus @1 () -> (bus :MessageBus);
  config @2 () -> (config :Config);
  logger @3 () -> (logger :Logger);
  assets @4 () -> (assets :AssetResolver);
}

interface Logger {
  log @0 (level :LogLevel, message :Text, fields :List(LogField)) -> ();
  trace @1 (message :Text) -> ();
  debug @2 (message :Text) -> ();
  info @3 (message :Text) -> ();
  warn @4 (message :Text) -> ();
  error @5 (message :Text) -> ();
  withFields @6 (fields :List(LogField)) -> (logger :Logger);
}

interface Config {
  get @0 (key :Text) -> (result :ConfigGetResult);
  getOr @1 (key :Text, default :Text) -> (value :Text);
  getInt @2 (key :Text) -> (result :ConfigGetIntResult);
  getBool @3 (key :Text) -> (result :ConfigGetBoolResult);
  getFloat @4 (key :Text) -> (result :ConfigGetFloatResult);
  keys @5 () -> (keys :List(Text));
  has @6 (key :Text) -> (exists :Bool);
}

interface KvStore {
  get @0 (key :Text) -> (result :KvGetResult);
  set @1 (key :Text, value :Data) -> (result :Module.Result);
  delete @2 (key :Text) -> (result :KvDeleteResult);
  exists @3 (key :Text) -> (exists :Bool);
  list @4 (prefix :Text) -> (keys :List(Text));
  clear @5 () -> (result :Module.Result);
}

interface MessageBus {
  send @0 (target :MessageTarget, message :Module.Message) -> (result :Module.Result);
  request @1 (target :MessageTarget, message :Module.Message, timeoutMs :UInt64)
      -> (response :Module.Response);
  subscribe @2 (event :Text) -> (stream :EventStream);
  publish @3 (event :Text, payload :Data) -> (result :Module.Result);
  unsubscribe @4 (stream :EventStream) -> (result :Module.Result);
}

interface AssetResolver {
  get @0 (path :Text) -> (result :AssetGetResult);
  exists @1 (path :Text) -> (exists :Bool);
  list @2 (prefix :Text) -> (paths :List(Text));
}

interface EventStream {
  next @0 () -> (event :EventResult);
  close @1 () -> ();
}

interface ModuleFactory {
  create @0 () -> (module :Module.QorModule);
}

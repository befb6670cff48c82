// Wire layout of the three schema files, read back from the generated code.
//
// The host and modules built by others decode these structs by slot, not by
// name, so a renumbered field or a union declared in a different order would
// silently break the boundary while everything here still compiles. Each row
// below states where a field must live; the loop asks the compiled schema
// where it actually is.

#include <qor/wire/ipc_services.capnp.h>
#include <qor/wire/module.capnp.h>
#include <qor/wire/services.capnp.h>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace w = qor::wire;
namespace ipc = qor::wire::ipc;
namespace svc = qor::wire::services;
using T = capnp::schema::Type;

// Checks that the schema nodes compiled into the generated code keep the field slots, union tags,
// enumerant values, method ordinals and interface ids written in this file's tables, then inspects
// raw message bytes for a few encodings. Each Layout row pairs a struct schema, taken from a
// generated type or from a method's implicit params or results, with its expected section sizes,
// discriminant place and FieldSlots. expect_field checks one slot, using describe and data_width
// to turn schema types and offsets into the rows' strings and bit positions. The count tests group
// nodes by scope id, which must equal the three file constants.
constexpr std::uint64_t k_module_file = 0xf1c2a3b4d5e6f7a8;
constexpr std::uint64_t k_ipc_file = 0xf1e2d3c4b5a69788;
constexpr std::uint64_t k_services_file = 0xa1b2c3d4e5f6a7b8;

// Maps a file's scope id to the prefix its display names carry; the coverage test requires every
// top-level record's scope id to be a key here and its display name to start with the mapped name.
const std::map<std::uint64_t, std::string_view> k_file_names = {
    {k_module_file, "module.capnp"},
    {k_ipc_file, "ipc_services.capnp"},
    {k_services_file, "services.capnp"},
};

// Builds a view over the kj string's own bytes, with no copy, so comparisons and gtest output can
// work with standard string types.
std::string_view view(kj::StringPtr text) { return {text.cStr(), text.size()}; }

// "module.capnp:Message" -> "module.capnp"
std::string_view file_of(capnp::Schema schema) {
  auto name = view(schema.getProto().getDisplayName());
  // With no colon, find returns npos and substr keeps the whole name, so a name without a scope
  // part is treated as its own file name.
  return name.substr(0, name.find(':'));
}

// A type as the layout tables write it. Declarations of another file carry
// that file's name, so a field that picked up the wrong ConfigEntry or
// HealthStatus shows up as a mismatch.
std::string describe(capnp::Type type, std::string_view home_file) {
  // Records declared in the file being checked are shown by short name, as the rows write them; a
  // record from another file keeps its full display name, so a services.capnp row for a QorError
  // field must say module.capnp:QorError.
  auto named = [&](capnp::Schema schema) {
    if (file_of(schema) == home_file) return std::string(view(schema.getShortDisplayName()));
    return std::string(view(schema.getProto().getDisplayName()));
  };
  // Maps each kind to the spelling the rows use; lists recurse, so a list of lists would read
  // List(List(Text)), and enums, structs and interfaces go through the lambda above.
  switch (type.which()) {
    case T::VOID: return "Void";
    case T::BOOL: return "Bool";
    case T::INT8: return "Int8";
    case T::INT16: return "Int16";
    case T::INT32: return "Int32";
    case T::INT64: return "Int64";
    case T::UINT8: return "UInt8";
    case T::UINT16: return "UInt16";
    case T::UINT32: return "UInt32";
    case T::UINT64: return "UInt64";
    case T::FLOAT32: return "Float32";
    case T::FLOAT64: return "Float64";
    case T::TEXT: return "Text";
    case T::DATA: return "Data";
    case T::LIST: return "List(" + describe(type.asList().getElementType(), home_file) + ")";
    case T::ENUM: return named(type.asEnum());
    case T::STRUCT: return named(type.asStruct());
    case T::INTERFACE: return named(type.asInterface());
    // AnyPointer fields are split by their unconstrained kind; ModuleContext.services is a row
    // that expects Capability.
    case T::ANY_POINTER:
      switch (type.whichAnyPointerKind()) {
        case T::AnyPointer::Unconstrained::ANY_KIND: return "AnyPointer";
        case T::AnyPointer::Unconstrained::STRUCT: return "AnyStruct";
        case T::AnyPointer::Unconstrained::LIST: return "AnyList";
        case T::AnyPointer::Unconstrained::CAPABILITY: return "Capability";
      }
  }
  // Reached only when neither switch returns; no row spells a type this way, so such a field fails
  // the type comparison with a visible question mark.
  return "?";
}

// Width in bits of a value stored in the data section; 0 for Void and for
// pointer types. Cap'n Proto reports a data field's offset in these units.
unsigned data_width(T::Which type) {
  // Multiplying a data field's offset by this width gives its first bit: a UInt64 at offset 1
  // starts at bit 64, and a Bool at offset 16 starts at bit 16. Enums are stored as 16-bit values,
  // so they share Int16's width.
  switch (type) {
    case T::BOOL: return 1;
    case T::INT8: case T::UINT8: return 8;
    case T::INT16: case T::UINT16: case T::ENUM: return 16;
    case T::INT32: case T::UINT32: case T::FLOAT32: return 32;
    case T::INT64: case T::UINT64: case T::FLOAT64: return 64;
    // A zero here makes expect_field stop for a row that places a pointer or Void field in the
    // data section.
    default: return 0;
  }
}

// True for each kind stored in the pointer section; a row giving a pointer index for a numeric,
// Bool or enum field fails on this.
bool is_pointer(T::Which type) {
  switch (type) {
    case T::TEXT: case T::DATA: case T::LIST: case T::STRUCT: case T::INTERFACE: case T::ANY_POINTER: return true;
    default: return false;
  }
}

// Names the section a FieldSlot's place refers to; none is for Void union members, which occupy no
// storage and whose offset is not checked.
enum class Section { pointers, data, none };

// The discriminant value the schema gives fields outside any union; FieldSlot defaults to it, and
// counting the slots that differ from it gives the expected union size.
constexpr std::uint16_t k_not_in_union = capnp::schema::Field::NO_DISCRIMINANT;

// One expected field: its name, its type as describe spells it, its section and place, and its
// union tag when it is a union member.
struct FieldSlot {
  const char* name;
  const char* type;
  Section section;
  unsigned place;  // pointer index, or first bit of the data section
  std::uint16_t discriminant = k_not_in_union;

  // Returns a tagged copy so table rows can chain it onto ptr, bits or none while staying
  // constexpr; the slot it was called on is left unchanged.
  constexpr FieldSlot in_union(std::uint16_t tag) const {
    FieldSlot member = *this;
    member.discriminant = tag;
    return member;
  }
};

// Builds a non-union pointer-section slot; index counts pointers from zero.
constexpr FieldSlot ptr(const char* name, const char* type, unsigned index) {
  return {name, type, Section::pointers, index};
}
// Builds a non-union data-section slot; first_bit is the offset in bits, e.g. 64 for a UInt64 in
// the second data word.
constexpr FieldSlot bits(const char* name, const char* type, unsigned first_bit) {
  return {name, type, Section::data, first_bit};
}
// Builds a Void slot with no place; the type is fixed to Void because a Void field has no storage
// to check.
constexpr FieldSlot none(const char* name) { return {name, "Void", Section::none, 0}; }

// A top-level record of a file, or the implicit parameter or result struct of
// a method (which has no scope of its own).
struct Subject {
  // For a method this is the params or results struct the compiler generated for it.
  capnp::StructSchema schema;
  // False for method params and results, which the coverage test expects to have scope id zero and
  // leaves out of the per-file counts.
  bool top_level;
};

template <typename S>
Subject record() {
  // Looks up the compiled node of the generated type S.
  return {capnp::Schema::from<S>(), true};
}
template <typename I>
Subject params(const char* method) {
  // Resolves the implicit parameter struct of the named method on interface I.
  return {capnp::Schema::from<I>().getMethodByName(method).getParamType(), false};
}
template <typename I>
Subject results(const char* method) {
  // Same lookup as params, taking the method's result struct instead.
  return {capnp::Schema::from<I>().getMethodByName(method).getResultType(), false};
}

// An empty optional: rows for structs without a union pass it, and the layout test then skips the
// discriminant offset check.
constexpr std::optional<unsigned> k_no_union;

// Expected shape of one struct: data_words is the data section size in 64-bit words and pointers
// is the pointer count, both compared with the compiled struct node.
struct Layout {
  Subject subject;
  std::uint16_t data_words;
  std::uint16_t pointers;
  // First bit of the union tag, compared after scaling the compiled 16-bit offset; e.g. 32 for
  // RequestContext, whose depth field fills bits 0 to 31 ahead of it.
  std::optional<unsigned> discriminant_bit;
  std::vector<FieldSlot> fields;  // in ordinal order
};

// clang-format off
std::vector<Layout> build_layouts() {
  // Within a row the fields must be listed by ordinal, because expect_field takes each one's list
  // position as its expected ordinal and code order. A union row such as Response gives its
  // pointer members the same place, since members share storage, and distinct tags counted from 0.
  // Types are written with short names for same-file records and full display names for others,
  // matching describe.
  return {
    // ---- module.capnp ----
    {record<w::Message>(), 2, 3, k_no_union, {
        ptr("topic", "Text", 0), ptr("payload", "Data", 1), bits("priority", "MessagePriority", 0),
        bits("ttlMs", "UInt64", 64), ptr("correlationId", "Text", 2)}},
    {record<w::Header>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Text", 1)}},
    {record<w::QorError>(), 1, 3, k_no_union, {
        bits("code", "ErrorCode", 0), ptr("message", "Text", 0), ptr("details", "Text", 1),
        ptr("context", "List(Header)", 2)}},
    {record<w::Response>(), 1, 1, 0, {
        ptr("reply", "Message", 0).in_union(0), ptr("error", "QorError", 0).in_union(1),
        ptr("stream", "List(Message)", 0).in_union(2), ptr("forward", "ForwardResponse", 0).in_union(3),
        ptr("deferred", "DeferredResponse", 0).in_union(4)}},
    {record<w::ForwardResponse>(), 0, 2, k_no_union, {ptr("message", "Message", 0), ptr("target", "Text", 1)}},
    {record<w::DeferredResponse>(), 1, 1, k_no_union, {bits("timeoutMs", "UInt64", 0), ptr("callbackToken", "Text", 0)}},
    {record<w::RequestContext>(), 2, 5, 32, {
        ptr("traceId", "Text", 0), ptr("sourceModule", "Text", 1), bits("depth", "UInt32", 0),
        bits("deadline", "UInt64", 64), ptr("headers", "List(Header)", 2), ptr("security", "SecurityContext", 3),
        none("noSession").in_union(0), ptr("session", "SessionToken", 4).in_union(1)}},
    {record<w::SecurityContext>(), 1, 4, k_no_union, {
        ptr("identity", "Text", 0), ptr("token", "Text", 1), ptr("permissions", "List(Text)", 2),
        bits("level", "SecurityLevel", 0), ptr("sourceIp", "Text", 3)}},
    {record<w::SessionToken>(), 2, 1, k_no_union, {
        ptr("instanceId", "Text", 0), bits("issuedAtMs", "UInt64", 0), bits("expiresAtMs", "UInt64", 64)}},
    // services holds a ModuleServices capability; see module.capnp for why it is untyped.
    {record<w::ModuleContext>(), 0, 5, k_no_union, {
        ptr("id", "Text", 0), ptr("config", "ModuleConfig", 1), ptr("capabilities", "ModuleCapabilities", 2),
        ptr("metadata", "ModuleMetadata", 3), ptr("services", "Capability", 4)}},
    {record<w::ModuleConfig>(), 0, 1, k_no_union, {ptr("values", "List(ConfigEntry)", 0)}},
    {record<w::ConfigEntry>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "ConfigValue", 1)}},
    {record<w::ConfigValue>(), 2, 1, 0, {
        ptr("text", "Text", 0).in_union(0), bits("integer", "Int64", 64).in_union(1),
        bits("boolean", "Bool", 64).in_union(2), bits("float", "Float64", 64).in_union(3),
        ptr("list", "List(ConfigValue)", 0).in_union(4), ptr("object", "List(ConfigEntry)", 0).in_union(5)}},
    {record<w::ModuleCapabilities>(), 0, 3, k_no_union, {
        ptr("provides", "List(Text)", 0), ptr("consumes", "List(Text)", 1), ptr("events", "List(Text)", 2)}},
    {record<w::ModuleMetadata>(), 1, 6, k_no_union, {
        ptr("name", "Text", 0), ptr("version", "Text", 1), ptr("description", "Text", 2), ptr("author", "Text", 3),
        bits("runtime", "RuntimeTarget", 0), ptr("healthCheck", "Text", 4), ptr("tags", "List(Text)", 5)}},
    {record<w::HealthStatus>(), 1, 2, k_no_union, {
        bits("state", "HealthState", 0), ptr("message", "Text", 0), ptr("details", "List(Header)", 1)}},
    {record<w::Metadata>(), 1, 2, k_no_union, {
        ptr("source", "Text", 0), bits("timestampMs", "UInt64", 0), ptr("headers", "List(Header)", 1)}},
    {record<w::Result>(), 1, 1, 0, {none("ok").in_union(0), ptr("err", "QorError", 0).in_union(1)}},

    {params<w::QorModule>("init"), 0, 1, k_no_union, {ptr("context", "ModuleContext", 0)}},
    {results<w::QorModule>("init"), 0, 1, k_no_union, {ptr("result", "Result", 0)}},
    {params<w::QorModule>("handle"), 0, 2, k_no_union, {ptr("message", "Message", 0), ptr("context", "RequestContext", 1)}},
    {results<w::QorModule>("handle"), 0, 1, k_no_union, {ptr("response", "Response", 0)}},
    {params<w::QorModule>("shutdown"), 0, 0, k_no_union, {}},
    {results<w::QorModule>("shutdown"), 0, 1, k_no_union, {ptr("result", "Result", 0)}},
    {params<w::QorModule>("metadata"), 0, 0, k_no_union, {}},
    {results<w::QorModule>("metadata"), 0, 1, k_no_union, {ptr("metadata", "ModuleMetadata", 0)}},

    // ---- ipc_services.capnp: messagebus ----
    {record<ipc::MessageBusSendRequest>(), 2, 3, k_no_union, {
        bits("priority", "UInt8", 0), bits("ttlMs", "UInt64", 64), ptr("target", "Text", 0),
        ptr("topic", "Text", 1), ptr("payload", "Data", 2)}},
    {record<ipc::MessageBusRequestRequest>(), 1, 3, k_no_union, {
        bits("timeoutMs", "UInt64", 0), ptr("target", "Text", 0), ptr("topic", "Text", 1), ptr("payload", "Data", 2)}},
    {record<ipc::MessageBusResponse>(), 1, 2, k_no_union, {
        bits("ttlMs", "UInt64", 0), ptr("topic", "Text", 0), ptr("payload", "Data", 1)}},

    // localstore
    {record<ipc::LocalStoreGetRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::LocalStoreGetResponse>(), 1, 1, k_no_union, {ptr("value", "Data", 0), bits("found", "Bool", 0)}},
    {record<ipc::LocalStoreSetRequest>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Data", 1)}},
    {record<ipc::LocalStoreSetResponse>(), 0, 0, k_no_union, {}},
    {record<ipc::LocalStoreDeleteRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::LocalStoreDeleteResponse>(), 1, 0, k_no_union, {bits("deleted", "Bool", 0)}},
    {record<ipc::LocalStoreExistsRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::LocalStoreExistsResponse>(), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {record<ipc::LocalStoreListKeysRequest>(), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {record<ipc::LocalStoreListKeysResponse>(), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {record<ipc::LocalStoreScanRequest>(), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {record<ipc::LocalStoreScanResponse>(), 0, 2, k_no_union, {ptr("keys", "List(Text)", 0), ptr("values", "List(Data)", 1)}},
    {record<ipc::LocalStoreBatchPutRequest>(), 0, 2, k_no_union, {ptr("keys", "List(Text)", 0), ptr("values", "List(Data)", 1)}},
    {record<ipc::LocalStoreBatchPutResponse>(), 0, 0, k_no_union, {}},
    {record<ipc::LocalStoreBatchDeleteRequest>(), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {record<ipc::LocalStoreBatchDeleteResponse>(), 1, 0, k_no_union, {bits("count", "UInt32", 0)}},
    {record<ipc::LocalStoreClearRequest>(), 0, 0, k_no_union, {}},
    {record<ipc::LocalStoreClearResponse>(), 0, 0, k_no_union, {}},

    // kvstore
    {record<ipc::KvGetRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::KvGetResponse>(), 1, 1, k_no_union, {bits("found", "Bool", 0), ptr("value", "Data", 0)}},
    {record<ipc::KvSetRequest>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Data", 1)}},
    {record<ipc::KvDeleteRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::KvExistsRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::KvExistsResponse>(), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {record<ipc::KvScanRequest>(), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {record<ipc::KvScanResponse>(), 0, 2, k_no_union, {ptr("keys", "List(Text)", 0), ptr("values", "List(Data)", 1)}},
    {record<ipc::KvListKeysRequest>(), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {record<ipc::KvListKeysResponse>(), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {record<ipc::KvBatchWriteRequest>(), 0, 1, k_no_union, {ptr("ops", "List(KvBatchOp)", 0)}},
    {record<ipc::KvBatchOp>(), 1, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Data", 1), bits("isDelete", "Bool", 0)}},
    {record<ipc::KvBatchWriteResponse>(), 1, 0, k_no_union, {bits("count", "UInt32", 0)}},
    {record<ipc::KvWatchRequest>(), 0, 2, k_no_union, {ptr("prefix", "Text", 0), ptr("target", "Text", 1)}},
    {record<ipc::KvWatchResponse>(), 0, 1, k_no_union, {ptr("subscriptionId", "Text", 0)}},
    {record<ipc::KvPollWatchRequest>(), 0, 1, k_no_union, {ptr("subscriptionId", "Text", 0)}},
    {record<ipc::KvPollWatchResponse>(), 0, 1, k_no_union, {ptr("events", "List(KvChangeNotification)", 0)}},
    {record<ipc::KvChangeNotification>(), 1, 3, k_no_union, {
        ptr("subscriptionId", "Text", 0), ptr("key", "Text", 1), bits("operation", "UInt8", 0), ptr("value", "Data", 2)}},
    {record<ipc::KvUnwatchRequest>(), 0, 1, k_no_union, {ptr("subscriptionId", "Text", 0)}},
    {record<ipc::KvUnwatchResponse>(), 1, 0, k_no_union, {bits("removed", "Bool", 0)}},

    // eventbus
    {record<ipc::EventBusPublishRequest>(), 0, 3, k_no_union, {
        ptr("topic", "Text", 0), ptr("payload", "Data", 1), ptr("correlationId", "Text", 2)}},
    {record<ipc::EventBusSubscribeRequest>(), 0, 1, k_no_union, {ptr("pattern", "Text", 0)}},
    {record<ipc::EventBusSubscribeResponse>(), 0, 1, k_no_union, {ptr("subscriptionId", "Text", 0)}},
    {record<ipc::EventBusUnsubscribeRequest>(), 0, 1, k_no_union, {ptr("subscriptionId", "Text", 0)}},

    // blobstore
    {record<ipc::BlobStorePutRequest>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("data", "Data", 1)}},
    {record<ipc::BlobStorePutResponse>(), 0, 1, k_no_union, {ptr("checksum", "Text", 0)}},
    {record<ipc::BlobStoreGetRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::BlobStoreGetResponse>(), 1, 1, k_no_union, {ptr("data", "Data", 0), bits("found", "Bool", 0)}},
    {record<ipc::BlobStoreDeleteRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::BlobStoreDeleteResponse>(), 1, 0, k_no_union, {bits("deleted", "Bool", 0)}},
    {record<ipc::BlobStoreExistsRequest>(), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {record<ipc::BlobStoreExistsResponse>(), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {record<ipc::BlobStoreListRequest>(), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {record<ipc::BlobStoreListResponse>(), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {record<ipc::BlobPutWithReplicationRequest>(), 1, 2, k_no_union, {
        ptr("key", "Text", 0), ptr("data", "Data", 1), bits("replicationFactor", "UInt8", 0)}},
    {record<ipc::BlobPutWithReplicationResponse>(), 0, 1, k_no_union, {ptr("checksum", "Text", 0)}},
    {record<ipc::BlobStreamBeginRequest>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("streamId", "Text", 1)}},
    {record<ipc::BlobStreamChunk>(), 1, 2, k_no_union, {
        ptr("streamId", "Text", 0), bits("offset", "UInt64", 0), ptr("data", "Data", 1)}},
    {record<ipc::BlobStreamFinalize>(), 1, 2, k_no_union, {
        ptr("streamId", "Text", 0), ptr("checksum", "Text", 1), bits("totalSize", "UInt64", 0)}},
    {record<ipc::BlobStreamResponse>(), 1, 1, k_no_union, {ptr("streamId", "Text", 0), bits("success", "Bool", 0)}},

    // assets
    {record<ipc::AssetReadRequest>(), 0, 1, k_no_union, {ptr("path", "Text", 0)}},
    {record<ipc::AssetReadResponse>(), 0, 1, k_no_union, {ptr("data", "Data", 0)}},
    {record<ipc::AssetExistsRequest>(), 0, 1, k_no_union, {ptr("path", "Text", 0)}},
    {record<ipc::AssetExistsResponse>(), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {record<ipc::AssetListRequest>(), 0, 1, k_no_union, {ptr("directory", "Text", 0)}},
    {record<ipc::AssetListResponse>(), 0, 1, k_no_union, {ptr("files", "List(Text)", 0)}},

    // registry
    {record<ipc::RegistryGetMetadataRequest>(), 0, 1, k_no_union, {ptr("moduleId", "Text", 0)}},
    {record<ipc::RegistryGetMetadataResponse>(), 0, 3, k_no_union, {
        ptr("name", "Text", 0), ptr("version", "Text", 1), ptr("tags", "List(Text)", 2)}},
    {record<ipc::RegistryGetCapabilitiesRequest>(), 0, 1, k_no_union, {ptr("moduleId", "Text", 0)}},
    {record<ipc::RegistryGetCapabilitiesResponse>(), 0, 2, k_no_union, {
        ptr("provides", "List(Text)", 0), ptr("requires", "List(Text)", 1)}},
    {record<ipc::RegistryFindProvidersRequest>(), 0, 1, k_no_union, {ptr("pattern", "Text", 0)}},
    {record<ipc::RegistryFindProvidersResponse>(), 0, 1, k_no_union, {ptr("providers", "List(Text)", 0)}},
    {record<ipc::RegistryListModulesResponse>(), 0, 1, k_no_union, {ptr("modules", "List(Text)", 0)}},

    // configuration, health and logging
    {record<ipc::ConfigEntry>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Text", 1)}},
    {record<ipc::ConfigSection>(), 0, 2, k_no_union, {ptr("name", "Text", 0), ptr("entries", "List(ConfigEntry)", 1)}},
    {record<ipc::InitConfig>(), 0, 2, k_no_union, {
        ptr("settings", "List(ConfigEntry)", 0), ptr("sections", "List(ConfigSection)", 1)}},
    {record<ipc::HealthStatus>(), 2, 1, k_no_union, {
        bits("healthy", "Bool", 0), ptr("status", "Text", 0), bits("uptimeSeconds", "UInt64", 64),
        bits("activeRequests", "UInt32", 32)}},
    {record<ipc::LogRequest>(), 1, 2, k_no_union, {
        bits("level", "UInt8", 0), ptr("message", "Text", 0), ptr("metadata", "Data", 1)}},

    // ---- services.capnp ----
    {record<svc::Asset>(), 1, 3, k_no_union, {
        ptr("path", "Text", 0), ptr("data", "Data", 1), ptr("mimeType", "Text", 2), bits("sizeBytes", "UInt64", 0)}},
    {record<svc::AssetGetResult>(), 1, 1, 0, {
        ptr("asset", "Asset", 0).in_union(0), none("notFound").in_union(1),
        ptr("error", "module.capnp:QorError", 0).in_union(2)}},
    {record<svc::ConfigGetResult>(), 1, 1, 0, {ptr("value", "Text", 0).in_union(0), none("notFound").in_union(1)}},
    // The discriminant goes in once the second member is laid out, after
    // `value` has taken the first slot.
    {record<svc::ConfigGetBoolResult>(), 1, 1, 16, {
        bits("value", "Bool", 0).in_union(0), none("notFound").in_union(1), ptr("parseError", "Text", 0).in_union(2)}},
    {record<svc::ConfigGetIntResult>(), 2, 1, 64, {
        bits("value", "Int64", 0).in_union(0), none("notFound").in_union(1), ptr("parseError", "Text", 0).in_union(2)}},
    {record<svc::ConfigGetFloatResult>(), 2, 1, 64, {
        bits("value", "Float64", 0).in_union(0), none("notFound").in_union(1), ptr("parseError", "Text", 0).in_union(2)}},
    {record<svc::EventResult>(), 1, 1, 0, {
        ptr("event", "module.capnp:Message", 0).in_union(0), none("closed").in_union(1)}},
    {record<svc::KvGetResult>(), 1, 1, 0, {
        ptr("value", "Data", 0).in_union(0), none("notFound").in_union(1),
        ptr("error", "module.capnp:QorError", 0).in_union(2)}},
    {record<svc::KvDeleteResult>(), 1, 1, 16, {
        bits("deleted", "Bool", 0).in_union(0), ptr("error", "module.capnp:QorError", 0).in_union(1)}},
    {record<svc::LogField>(), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "LogValue", 1)}},
    {record<svc::LogValue>(), 2, 1, 0, {
        ptr("text", "Text", 0).in_union(0), bits("integer", "Int64", 64).in_union(1),
        bits("float", "Float64", 64).in_union(2), bits("boolean", "Bool", 64).in_union(3),
        ptr("error", "module.capnp:QorError", 0).in_union(4)}},
    {record<svc::MessageTarget>(), 1, 1, k_no_union, {bits("type", "MessageTargetType", 0), ptr("name", "Text", 0)}},

    {params<svc::ModuleServices>("kv"), 0, 0, k_no_union, {}},
    {results<svc::ModuleServices>("kv"), 0, 1, k_no_union, {ptr("store", "KvStore", 0)}},
    {params<svc::ModuleServices>("bus"), 0, 0, k_no_union, {}},
    {results<svc::ModuleServices>("bus"), 0, 1, k_no_union, {ptr("bus", "MessageBus", 0)}},
    {params<svc::ModuleServices>("config"), 0, 0, k_no_union, {}},
    {results<svc::ModuleServices>("config"), 0, 1, k_no_union, {ptr("config", "Config", 0)}},
    {params<svc::ModuleServices>("logger"), 0, 0, k_no_union, {}},
    {results<svc::ModuleServices>("logger"), 0, 1, k_no_union, {ptr("logger", "Logger", 0)}},
    {params<svc::ModuleServices>("assets"), 0, 0, k_no_union, {}},
    {results<svc::ModuleServices>("assets"), 0, 1, k_no_union, {ptr("assets", "AssetResolver", 0)}},

    {params<svc::Logger>("log"), 1, 2, k_no_union, {
        bits("level", "LogLevel", 0), ptr("message", "Text", 0), ptr("fields", "List(LogField)", 1)}},
    {results<svc::Logger>("log"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("trace"), 0, 1, k_no_union, {ptr("message", "Text", 0)}},
    {results<svc::Logger>("trace"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("debug"), 0, 1, k_no_union, {ptr("message", "Text", 0)}},
    {results<svc::Logger>("debug"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("info"), 0, 1, k_no_union, {ptr("message", "Text", 0)}},
    {results<svc::Logger>("info"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("warn"), 0, 1, k_no_union, {ptr("message", "Text", 0)}},
    {results<svc::Logger>("warn"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("error"), 0, 1, k_no_union, {ptr("message", "Text", 0)}},
    {results<svc::Logger>("error"), 0, 0, k_no_union, {}},
    {params<svc::Logger>("withFields"), 0, 1, k_no_union, {ptr("fields", "List(LogField)", 0)}},
    {results<svc::Logger>("withFields"), 0, 1, k_no_union, {ptr("logger", "Logger", 0)}},

    {params<svc::Config>("get"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::Config>("get"), 0, 1, k_no_union, {ptr("result", "ConfigGetResult", 0)}},
    {params<svc::Config>("getOr"), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("default", "Text", 1)}},
    {results<svc::Config>("getOr"), 0, 1, k_no_union, {ptr("value", "Text", 0)}},
    {params<svc::Config>("getInt"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::Config>("getInt"), 0, 1, k_no_union, {ptr("result", "ConfigGetIntResult", 0)}},
    {params<svc::Config>("getBool"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::Config>("getBool"), 0, 1, k_no_union, {ptr("result", "ConfigGetBoolResult", 0)}},
    {params<svc::Config>("getFloat"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::Config>("getFloat"), 0, 1, k_no_union, {ptr("result", "ConfigGetFloatResult", 0)}},
    {params<svc::Config>("keys"), 0, 0, k_no_union, {}},
    {results<svc::Config>("keys"), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {params<svc::Config>("has"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::Config>("has"), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},

    {params<svc::KvStore>("get"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::KvStore>("get"), 0, 1, k_no_union, {ptr("result", "KvGetResult", 0)}},
    {params<svc::KvStore>("set"), 0, 2, k_no_union, {ptr("key", "Text", 0), ptr("value", "Data", 1)}},
    {results<svc::KvStore>("set"), 0, 1, k_no_union, {ptr("result", "module.capnp:Result", 0)}},
    {params<svc::KvStore>("delete"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::KvStore>("delete"), 0, 1, k_no_union, {ptr("result", "KvDeleteResult", 0)}},
    {params<svc::KvStore>("exists"), 0, 1, k_no_union, {ptr("key", "Text", 0)}},
    {results<svc::KvStore>("exists"), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {params<svc::KvStore>("list"), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {results<svc::KvStore>("list"), 0, 1, k_no_union, {ptr("keys", "List(Text)", 0)}},
    {params<svc::KvStore>("clear"), 0, 0, k_no_union, {}},
    {results<svc::KvStore>("clear"), 0, 1, k_no_union, {ptr("result", "module.capnp:Result", 0)}},

    {params<svc::MessageBus>("send"), 0, 2, k_no_union, {
        ptr("target", "MessageTarget", 0), ptr("message", "module.capnp:Message", 1)}},
    {results<svc::MessageBus>("send"), 0, 1, k_no_union, {ptr("result", "module.capnp:Result", 0)}},
    {params<svc::MessageBus>("request"), 1, 2, k_no_union, {
        ptr("target", "MessageTarget", 0), ptr("message", "module.capnp:Message", 1), bits("timeoutMs", "UInt64", 0)}},
    {results<svc::MessageBus>("request"), 0, 1, k_no_union, {ptr("response", "module.capnp:Response", 0)}},
    {params<svc::MessageBus>("subscribe"), 0, 1, k_no_union, {ptr("event", "Text", 0)}},
    {results<svc::MessageBus>("subscribe"), 0, 1, k_no_union, {ptr("stream", "EventStream", 0)}},
    {params<svc::MessageBus>("publish"), 0, 2, k_no_union, {ptr("event", "Text", 0), ptr("payload", "Data", 1)}},
    {results<svc::MessageBus>("publish"), 0, 1, k_no_union, {ptr("result", "module.capnp:Result", 0)}},
    {params<svc::MessageBus>("unsubscribe"), 0, 1, k_no_union, {ptr("stream", "EventStream", 0)}},
    {results<svc::MessageBus>("unsubscribe"), 0, 1, k_no_union, {ptr("result", "module.capnp:Result", 0)}},

    {params<svc::AssetResolver>("get"), 0, 1, k_no_union, {ptr("path", "Text", 0)}},
    {results<svc::AssetResolver>("get"), 0, 1, k_no_union, {ptr("result", "AssetGetResult", 0)}},
    {params<svc::AssetResolver>("exists"), 0, 1, k_no_union, {ptr("path", "Text", 0)}},
    {results<svc::AssetResolver>("exists"), 1, 0, k_no_union, {bits("exists", "Bool", 0)}},
    {params<svc::AssetResolver>("list"), 0, 1, k_no_union, {ptr("prefix", "Text", 0)}},
    {results<svc::AssetResolver>("list"), 0, 1, k_no_union, {ptr("paths", "List(Text)", 0)}},

    {params<svc::EventStream>("next"), 0, 0, k_no_union, {}},
    {results<svc::EventStream>("next"), 0, 1, k_no_union, {ptr("event", "EventResult", 0)}},
    {params<svc::EventStream>("close"), 0, 0, k_no_union, {}},
    {results<svc::EventStream>("close"), 0, 0, k_no_union, {}},

    {params<svc::ModuleFactory>("create"), 0, 0, k_no_union, {}},
    {results<svc::ModuleFactory>("create"), 0, 1, k_no_union, {ptr("module", "module.capnp:QorModule", 0)}},
  };
}
// clang-format on

const std::vector<Layout>& layouts() {
  // Built once on first use and shared by the three tests that walk the table; function-local
  // static initialisation is thread-safe in C++11 and later.
  static const std::vector<Layout> table = build_layouts();
  return table;
}

// Checks one FieldSlot against the compiled struct; position is the slot's index in its row. An
// ASSERT failure here returns from this helper only, so the caller moves on to the next field.
void expect_field(capnp::StructSchema schema, std::string_view home_file, const FieldSlot& want,
                  unsigned position) {
  SCOPED_TRACE(want.name);
  // A field missing from the schema, such as a renamed one, is reported in the else branch below
  // instead of ending the test.
  KJ_IF_MAYBE (found, schema.findFieldByName(want.name)) {
    auto proto = found->getProto();
    ASSERT_TRUE(proto.isSlot()) << "groups are not used on this wire";
    // Rows list fields in ordinal order; declaration order follows it.
    ASSERT_TRUE(proto.getOrdinal().isExplicit());
    // Position stands for both values: the row entry at index 2 must be declared @2 and must also
    // be the third field in the source.
    EXPECT_EQ(proto.getOrdinal().getExplicit(), position);
    EXPECT_EQ(proto.getCodeOrder(), position);
    // Fields outside a union must carry NO_DISCRIMINANT and members exactly their row's tag, so
    // moving a field into or out of a union, or swapping two members, fails here.
    EXPECT_EQ(proto.getDiscriminantValue(), want.discriminant);

    auto type = found->getType();
    // Compares the spelled type, so a field retyped from Text to Data, or one that points at a
    // same-named record of another file, fails here.
    EXPECT_EQ(describe(type, home_file), want.type);
    // For pointer fields the offset is a pointer index; for data fields it is counted in units of
    // the field's own width.
    auto offset = proto.getSlot().getOffset();
    switch (want.section) {
      case Section::pointers:
        EXPECT_TRUE(is_pointer(type.which()));
        EXPECT_EQ(offset, want.place) << "pointer index";
        break;
      case Section::data: {
        auto width = data_width(type.which());
        ASSERT_NE(width, 0u);
        // Worked case: RequestContext.deadline is a UInt64 at offset 1, so 1 x 64 = 64 matches its
        // row's first bit of 64.
        EXPECT_EQ(offset * width, want.place) << "first data bit (offset " << offset << " x " << width << ")";
        break;
      }
      case Section::none:
        // Void members have no offset to check; only their type is confirmed.
        EXPECT_EQ(type.which(), T::VOID);
        break;
    }
  } else {
    // Reports the missing name under the row's and the field's scoped traces, then carries on.
    ADD_FAILURE() << "no such field";
  }
}

// Walks every Layout row; the display-name trace labels failures with the struct, including a
// method's params or results struct, and the nested field trace adds the field name.
TEST(SchemaLayout, EveryStructHasItsFieldsInTheGivenSlots) {
  for (const auto& row : layouts()) {
    auto schema = row.subject.schema;
    auto proto = schema.getProto();
    auto home_file = file_of(schema);
    SCOPED_TRACE(view(proto.getDisplayName()));

    auto layout = proto.getStruct();
    EXPECT_EQ(layout.getDataWordCount(), row.data_words);
    EXPECT_EQ(layout.getPointerCount(), row.pointers);
    EXPECT_FALSE(layout.getIsGroup());
    // Rows describe flat structs only: no group, no nested declarations and no generic parameters,
    // so a type nested inside a record shows up here.
    EXPECT_EQ(proto.getNestedNodes().size(), 0u);
    EXPECT_FALSE(proto.getIsGeneric());
    // Compares total field counts because expect_field only looks up the names in the row; a field
    // declared in the schema but absent from the row fails here.
    EXPECT_EQ(schema.getFields().size(), row.fields.size()) << "undeclared extra fields";

    unsigned members = 0;
    // Counts the union members in the row; Result's two members give 2, and a struct with no union
    // gives 0, matching the compiled discriminant count.
    for (const auto& field : row.fields) members += field.discriminant != k_not_in_union;
    EXPECT_EQ(layout.getDiscriminantCount(), members);
    // Skipped for rows given k_no_union; the offset is stored in 16-bit units, so
    // ConfigGetIntResult's offset 4 becomes bit 64.
    if (row.discriminant_bit) {
      // Cap'n Proto counts the discriminant's place in 16-bit units.
      EXPECT_EQ(layout.getDiscriminantOffset() * 16u, *row.discriminant_bit) << "discriminant bit";
    }

    // Index i is passed as the expected ordinal, which is why rows list fields by ordinal.
    for (unsigned i = 0; i < row.fields.size(); ++i) expect_field(schema, home_file, row.fields[i], i);
  }
}

// Counts the distinct top-level records per file from the table after checking each one's scope
// and file name; the fixed totals catch rows that are dropped, duplicated or point at a record
// outside the three files.
TEST(SchemaLayout, TableCoversEveryRecordOfEachFile) {
  // The generated code carries no node for the file itself, so the records
  // cannot be enumerated from it; what is checked is that the table above
  // names this many distinct records per file, each one generated and scoped
  // directly under its file.
  std::map<std::uint64_t, std::set<std::uint64_t>> records;
  for (const auto& row : layouts()) {
    auto proto = row.subject.schema.getProto();
    // Method params and results structs are not scoped under a file; they are only checked for
    // scope id zero and left out of the counts.
    if (!row.subject.top_level) {
      EXPECT_EQ(proto.getScopeId(), 0u) << view(proto.getDisplayName());
      continue;
    }
    // The ASSERT ends the test at the first record whose scope is not one of the three files,
    // since the at() call below would otherwise throw.
    ASSERT_TRUE(k_file_names.contains(proto.getScopeId())) << view(proto.getDisplayName());
    EXPECT_EQ(file_of(row.subject.schema), k_file_names.at(proto.getScopeId()));
    // A set of node ids, so a record listed in two rows counts once and lowers the total.
    records[proto.getScopeId()].insert(proto.getId());
  }
  // 18 is the number of module.capnp record rows, Message through Result.
  EXPECT_EQ(records[k_module_file].size(), 18u);
  EXPECT_EQ(records[k_ipc_file].size(), 79u);
  EXPECT_EQ(records[k_services_file].size(), 12u);
}

// Scans every field of every tabled struct, params and results included, for an explicit default;
// a default changes how that field's stored bits are read, as the priority wire test shows for the
// one that exists.
TEST(SchemaLayout, OnlyMessagePriorityHasADefault) {
  std::vector<std::string> with_default;
  for (const auto& row : layouts()) {
    for (auto field : row.subject.schema.getFields()) {
      auto proto = field.getProto();
      // Non-slot fields are skipped, since groups carry no default.
      if (proto.isSlot() && proto.getSlot().getHadExplicitDefault()) {
        with_default.push_back(std::string(view(row.subject.schema.getProto().getDisplayName())) + "." +
                               std::string(view(proto.getName())));
      }
    }
  }
  // Compared as a whole vector, so a second default or a missing one fails with the full list
  // printed.
  EXPECT_EQ(with_default, std::vector<std::string>{"module.capnp:Message.priority"});

  auto priority = capnp::Schema::from<w::Message>().getFieldByName("priority").getProto().getSlot();
  // The default is read as a raw enumerant number and must equal NORMAL's, which the wire tests
  // rely on when they expect stored zero to read NORMAL.
  EXPECT_EQ(priority.getDefaultValue().getEnum(), static_cast<std::uint16_t>(w::MessagePriority::NORMAL));
}

// Expected enum: its file scope id, its compiled schema and its enumerant names in wire-value
// order.
struct EnumRow {
  std::uint64_t file;
  capnp::EnumSchema schema;
  std::vector<std::string_view> enumerants;  // wire value = position
};

// Enums are encoded as their 16-bit enumerant ordinal, so reordering or inserting a name changes
// what existing values mean; the per-file totals then confirm that the table holds each enum once
// and under the right file.
TEST(SchemaEnums, EnumerantsHaveTheGivenWireValues) {
  const std::vector<EnumRow> table = {
      {k_module_file, capnp::Schema::from<w::MessagePriority>(), {"low", "normal", "high", "critical"}},
      {k_module_file, capnp::Schema::from<w::ErrorCode>(),
       {"init", "configuration", "moduleLoad", "messageHandler", "security", "capability", "timeout", "notFound",
        "invalidMessage", "serviceUnavailable", "internal", "notImplemented"}},
      {k_module_file, capnp::Schema::from<w::SecurityLevel>(), {"public", "authenticated", "privileged", "admin"}},
      {k_module_file, capnp::Schema::from<w::RuntimeTarget>(), {"native", "wasm", "process"}},
      {k_module_file, capnp::Schema::from<w::HealthState>(), {"healthy", "degraded", "unhealthy", "unknown"}},
      {k_services_file, capnp::Schema::from<svc::LogLevel>(), {"trace", "debug", "info", "warn", "error"}},
      {k_services_file, capnp::Schema::from<svc::MessageTargetType>(), {"service", "module", "broadcast"}},
  };

  std::map<std::uint64_t, std::set<std::uint64_t>> enums;
  for (const auto& row : table) {
    auto proto = row.schema.getProto();
    SCOPED_TRACE(view(proto.getDisplayName()));
    EXPECT_EQ(proto.getScopeId(), row.file);
    enums[proto.getScopeId()].insert(proto.getId());

    auto enumerants = row.schema.getEnumerants();
    // Sizes must match before indexing, so this ASSERT stops the whole test when a name is added
    // or removed.
    ASSERT_EQ(enumerants.size(), row.enumerants.size());
    for (unsigned i = 0; i < enumerants.size(); ++i) {
      EXPECT_EQ(view(enumerants[i].getProto().getName()), row.enumerants[i]) << "wire value " << i;
      // The ordinal checked is the enumerant's position in the compiled schema, tying the i-th
      // name to wire value i.
      EXPECT_EQ(enumerants[i].getOrdinal(), i);
    }
  }
  // 5 and 2 match the module and services rows above; ipc_services.capnp has no row, so its count
  // must stay 0.
  EXPECT_EQ(enums[k_module_file].size(), 5u);
  EXPECT_EQ(enums[k_services_file].size(), 2u);
  EXPECT_EQ(enums[k_ipc_file].size(), 0u);
}

// Expected interface: its file scope id, its compiled schema, its id and its method names.
struct InterfaceRow {
  std::uint64_t file;
  capnp::InterfaceSchema schema;
  std::uint64_t id;                        // derived by the compiler, never written down
  std::vector<std::string_view> methods;  // ordinal = position
};

// Capability calls are addressed by interface id and method ordinal, so both are pinned here; an
// id the compiler derived can change if the declaration is renamed or moved, and a reordered
// method list sends calls to the wrong method.
TEST(SchemaInterfaces, DefaultIdsAndMethodOrdinals) {
  const std::vector<InterfaceRow> table = {
      {k_module_file, capnp::Schema::from<w::QorModule>(), 0x89c8107b7abd15aa,
       {"init", "handle", "shutdown", "metadata"}},
      {k_services_file, capnp::Schema::from<svc::ModuleServices>(), 0xa15237461e012b6a,
       {"kv", "bus", "config", "logger", "assets"}},
      {k_services_file, capnp::Schema::from<svc::Logger>(), 0x8f5b1d78b61483f7,
       {"log", "trace", "debug", "info", "warn", "error", "withFields"}},
      {k_services_file, capnp::Schema::from<svc::Config>(), 0xfb151ab1417c7fa3,
       {"get", "getOr", "getInt", "getBool", "getFloat", "keys", "has"}},
      {k_services_file, capnp::Schema::from<svc::KvStore>(), 0xdd7c3d03022d83f1,
       {"get", "set", "delete", "exists", "list", "clear"}},
      {k_services_file, capnp::Schema::from<svc::MessageBus>(), 0xcfba57e584103920,
       {"send", "request", "subscribe", "publish", "unsubscribe"}},
      {k_services_file, capnp::Schema::from<svc::AssetResolver>(), 0xa61b6a21e311538f, {"get", "exists", "list"}},
      {k_services_file, capnp::Schema::from<svc::EventStream>(), 0xe81de0fc741180b1, {"next", "close"}},
      {k_services_file, capnp::Schema::from<svc::ModuleFactory>(), 0x984b36954a17230b, {"create"}},
  };

  std::map<std::uint64_t, unsigned> interfaces, methods;
  for (const auto& row : table) {
    auto proto = row.schema.getProto();
    SCOPED_TRACE(view(proto.getDisplayName()));
    EXPECT_EQ(proto.getId(), row.id);
    EXPECT_EQ(proto.getScopeId(), row.file);
    // No interface here may extend another, so the declared method list is the whole of each
    // interface.
    EXPECT_EQ(row.schema.getSuperclasses().size(), 0u);
    ++interfaces[proto.getScopeId()];

    auto declared = row.schema.getMethods();
    ASSERT_EQ(declared.size(), row.methods.size());
    // Adds the declared count per file; the totals below catch table drift, e.g. services methods
    // 5+7+7+6+5+3+2+1 = 36.
    methods[proto.getScopeId()] += declared.size();
    for (unsigned i = 0; i < declared.size(); ++i) {
      EXPECT_EQ(view(declared[i].getProto().getName()), row.methods[i]) << "ordinal " << i;
      EXPECT_EQ(declared[i].getOrdinal(), i);
    }
  }
  EXPECT_EQ(interfaces[k_module_file], 1u);
  EXPECT_EQ(methods[k_module_file], 4u);
  EXPECT_EQ(interfaces[k_services_file], 8u);
  EXPECT_EQ(methods[k_services_file], 36u);
}

// ---- wire bytes ----

// A framed one-segment message: the segment table, then the given words,
// each written little-endian as on the wire.
kj::Array<capnp::word> single_segment(std::initializer_list<std::uint64_t> segment) {
  // One extra word up front holds the segment table.
  auto words = kj::heapArray<capnp::word>(segment.size() + 1);
  auto bytes = words.asBytes();
  // Writes value little-endian into the given word through the byte view, whatever the host byte
  // order.
  auto put = [&](std::size_t index, std::uint64_t value) {
    for (unsigned i = 0; i < 8; ++i) bytes[index * 8 + i] = static_cast<kj::byte>(value >> (8 * i));
  };
  // Segment table word: the low 32 bits hold the segment count minus one, 0 here, and the high 32
  // bits the size of segment 0 in words; four words give 0x0000000400000000.
  put(0, std::uint64_t{segment.size()} << 32);  // one segment of that many words
  std::size_t index = 1;
  // Root pointer first, then the struct content, in the order given.
  for (auto value : segment) put(index++, value);
  return words;
}

// Reads a little-endian 16-bit value starting at the given byte; the caller keeps byte + 1 inside
// the array.
std::uint16_t u16_at(kj::ArrayPtr<const kj::byte> data, std::size_t byte) {
  return static_cast<std::uint16_t>(data[byte] | data[byte + 1] << 8);
}

TEST(MessageWire, PriorityIsStoredAsEnumerantXorOne) {
  struct Case {
    w::MessagePriority priority;
    std::uint16_t stored;
  };
  // Cap'n Proto stores each data field XORed with its default, and Message.priority defaults to
  // NORMAL, ordinal 1, so the stored number is the ordinal XOR 1: LOW 0 becomes 1, NORMAL 1
  // becomes 0, HIGH 2 becomes 3 and CRITICAL 3 becomes 2.
  const Case cases[] = {
      {w::MessagePriority::LOW, 1},
      {w::MessagePriority::NORMAL, 0},
      {w::MessagePriority::HIGH, 3},
      {w::MessagePriority::CRITICAL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    capnp::MallocMessageBuilder written;
    auto message = written.initRoot<w::Message>();
    message.setPriority(c.priority);
    // Priority sits at bit 0, so its stored value is the first two bytes of the data section.
    auto data = capnp::AnyStruct::Reader(message.asReader()).getDataSection();
    EXPECT_EQ(u16_at(data, 0), c.stored);

    // The reverse direction: writes the stored number straight into a fresh message's bytes and
    // expects the typed getter to undo the XOR.
    capnp::MallocMessageBuilder raw;
    auto raw_message = raw.initRoot<w::Message>();
    auto raw_data = raw.getRoot<capnp::AnyStruct>().getDataSection();
    raw_data[0] = static_cast<kj::byte>(c.stored);
    // Sets the high byte to 0 so the 16-bit value equals stored.
    raw_data[1] = 0;
    EXPECT_EQ(raw_message.asReader().getPriority(), c.priority);
  }
}

TEST(MessageWire, ZeroOrMissingDataSectionReadsNormal) {
  capnp::MallocMessageBuilder fresh;
  auto zeroed = fresh.initRoot<w::Message>().asReader();
  for (auto byte : capnp::AnyStruct::Reader(zeroed).getDataSection()) ASSERT_EQ(byte, 0);
  // All-zero bytes decode as 0 XOR 1 = 1, which is NORMAL.
  EXPECT_EQ(zeroed.getPriority(), w::MessagePriority::NORMAL);
  EXPECT_EQ(zeroed.getTtlMs(), 0u);

  // A struct written without any data words: 0 data words, 3 null pointers.
  auto words = single_segment({0x0003'0000'0000'0000, 0, 0, 0});
  capnp::FlatArrayMessageReader reader(words);
  auto short_message = reader.getRoot<w::Message>();
  // A read past the end of a struct's data section returns the field's default, so priority comes
  // back NORMAL and ttlMs 0.
  EXPECT_EQ(short_message.getPriority(), w::MessagePriority::NORMAL);
  EXPECT_EQ(short_message.getTtlMs(), 0u);
}

// ConfigValue has two data words, with the union tag at bit 0 and the numeric members sharing bits
// 64 to 127; setting a member should write only the tag and, for a data member, its value, and
// each case compares the whole data section.
TEST(ConfigValueWire, MemberWritesOnlyItsTagAndItsSlot) {
  using Bytes = std::array<kj::byte, 16>;
  struct Case {
    const char* what;
    std::function<void(w::ConfigValue::Builder)> set;
    Bytes expected;
  };
  // Worked bytes: boolean is tag 2 in bytes 0 and 1 with the flag in bit 64, which is byte 8;
  // integer -2 is tag 1 with 0xfffffffffffffffe little-endian in bytes 8 to 15; text is tag 0 with
  // its value in the pointer section, leaving all 16 data bytes zero.
  const Case cases[] = {
      {"boolean true", [](auto v) { v.setBoolean(true); }, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"boolean false", [](auto v) { v.setBoolean(false); }, Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"integer -2", [](auto v) { v.setInteger(-2); },
       Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"text", [](auto v) { v.setText("x"); }, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capnp::MallocMessageBuilder builder;
    auto value = builder.initRoot<w::ConfigValue>();
    // Calls the member's setter on a freshly zeroed root, so any nonzero byte comes from the
    // setter.
    c.set(value);
    auto data = capnp::AnyStruct::Reader(value.asReader()).getDataSection();
    // Guards std::equal, which reads as many expected bytes as the data section has.
    ASSERT_EQ(data.size(), c.expected.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), c.expected.begin()));
  }
}

// RequestContext keeps depth in bits 0 to 31, the session union tag in bits 32 to 47 and deadline
// from bit 64, so the tag is bytes 4 and 5 of the data section.
TEST(RequestContextWire, WhichReadsTheTagInBits32To47) {
  struct Case {
    std::uint16_t tag;
    std::uint16_t which;
  };
  // Tags past the last member come back as the raw number; callers turn
  // that into the out-of-schema failure.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {0xffff, 0xffff}};
  // The numeric cases rely on the generated enumerators matching tags 0 and 1.
  static_assert(static_cast<std::uint16_t>(w::RequestContext::NO_SESSION) == 0);
  static_assert(static_cast<std::uint16_t>(w::RequestContext::SESSION) == 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    capnp::MallocMessageBuilder builder;
    auto context = builder.initRoot<w::RequestContext>();
    context.setDepth(0xffffffff);  // neighbours of the tag must not leak into it
    context.setDeadline(~std::uint64_t{0});
    // Writing bytes through AnyStruct bypasses the typed setters, so tags that no member has can
    // be written.
    auto data = builder.getRoot<capnp::AnyStruct>().getDataSection();
    data[4] = static_cast<kj::byte>(c.tag & 0xff);
    data[5] = static_cast<kj::byte>(c.tag >> 8);
    // which() is cast to a number so out-of-range tags can be compared.
    EXPECT_EQ(static_cast<std::uint16_t>(context.asReader().which()), c.which);
    // Checks the other direction too: writing bytes 4 and 5 left depth's all-ones bytes 0 to 3
    // intact.
    EXPECT_EQ(context.asReader().getDepth(), 0xffffffffu);
  }

  // 0 data words and 5 null pointers: no tag at all reads as noSession.
  auto words = single_segment({0x0005'0000'0000'0000, 0, 0, 0, 0, 0});
  capnp::FlatArrayMessageReader reader(words);
  auto short_context = reader.getRoot<w::RequestContext>();
  // With no data section the tag reads as 0, which is NO_SESSION, and both numeric fields read 0.
  EXPECT_EQ(short_context.which(), w::RequestContext::NO_SESSION);
  EXPECT_EQ(short_context.getDepth(), 0u);
  EXPECT_EQ(short_context.getDeadline(), 0u);
}

}  // namespace

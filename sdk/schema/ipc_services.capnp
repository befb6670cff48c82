@0xf1e2d3c4b5a69788;

# Request and reply records of the named host-service calls. Each call carries
# one request record as an unpacked message and gets one reply record back.
#
# Every declaration takes its default id; slots follow from the ordinals, so
# never renumber a field.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qor::wire::ipc");

# ---- messagebus ----

struct MessageBusSendRequest {
  priority @0 :UInt8;
  ttlMs @1 :UInt64;
  target @2 :Text;
  topic @3 :Text;
  payload @4 :Data;
}

struct MessageBusRequestRequest {
  timeoutMs @0 :UInt64;
  target @1 :Text;
  topic @2 :Text;
  payload @3 :Data;
}

struct MessageBusResponse {
  ttlMs @0 :UInt64;
  topic @1 :Text;
  payload @2 :Data;
}

# ---- localstore ----

struct LocalStoreGetRequest {
  key @0 :Text;
}

struct LocalStoreGetResponse {
  value @0 :Data;
  found @1 :Bool;
}

struct LocalStoreSetRequest {
  key @0 :Text;
  value @1 :Data;
}

struct LocalStoreSetResponse {}

struct LocalStoreDeleteRequest {
  key @0 :Text;
}

struct LocalStoreDeleteResponse {
  deleted @0 :Bool;
}

struct LocalStoreExistsRequest {
  key @0 :Text;
}

struct LocalStoreExistsResponse {
  exists @0 :Bool;
}

struct LocalStoreListKeysRequest {
  prefix @0 :Text;
}

struct LocalStoreListKeysResponse {
  keys @0 :List(Text);
}

struct LocalStoreScanRequest {
  prefix @0 :Text;
}

struct LocalStoreScanResponse {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct LocalStoreBatchPutRequest {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct LocalStoreBatchPutResponse {}

struct LocalStoreBatchDeleteRequest {
  keys @0 :List(Text);
}

struct LocalStoreBatchDeleteResponse {
  count @0 :UInt32;
}

struct LocalStoreClearRequest {}

struct LocalStoreClearResponse {}

# ---- kvstore ----

struct KvGetRequest {
  key @0 :Text;
}

struct KvGetResponse {
  found @0 :Bool;
  value @1 :Data;
}

struct KvSetRequest {
  key @0 :Text;
  value @1 :Data;
}

struct KvDeleteRequest {
  key @0 :Text;
}

struct KvExistsRequest {
  key @0 :Text;
}

struct KvExistsResponse {
  exists @0 :Bool;
}

struct KvScanRequest {
  prefix @0 :Text;
}

struct KvScanResponse {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct KvListKeysRequest {
  prefix @0 :Text;
}

struct KvListKeysResponse {
  keys @0 :List(Text);
}

struct KvBatchWriteRequest {
  ops @0 :List(KvBatchOp);
}

struct KvBatchOp {
  key @0 :Text;
  value @1 :Data;
  isDelete @2 :Bool;
}

struct KvBatchWriteResponse {
  count @0 :UInt32;
}

struct KvWatchRequest {
  prefix @0 :Text;
  target @1 :Text;
}

struct KvWatchResponse {
  subscriptionId @0 :Text;
}

struct KvPollWatchRequest {
  subscriptionId @0 :Text;
}

struct KvPollWatchResponse {
  events @0 :List(KvChangeNotification);
}

struct KvChangeNotification {
  subscriptionId @0 :Text;
  key @1 :Text;
  # 0: the key was put, 1: the key was deleted.
  operation @2 :UInt8;
  value @3 :Data;
}

struct KvUnwatchRequest {
  subscriptionId @0 :Text;
}

struct KvUnwatchResponse {
  removed @0 :Bool;
}

# ---- eventbus ----

struct EventBusPublishRequest {
  topic @0 :Text;
  payload @1 :Data;
  correlationId @2 :Text;
}

struct EventBusSubscribeRequest {
  pattern @0 :Text;
}

struct EventBusSubscribeResponse {
  subscriptionId @0 :Text;
}

struct EventBusUnsubscribeRequest {
  subscriptionId @0 :Text;
}

# ---- blobstore ----

struct BlobStorePutRequest {
  key @0 :Text;
  data @1 :Data;
}

struct BlobStorePutResponse {
  checksum @0 :Text;
}

struct BlobStoreGetRequest {
  key @0 :Text;
}

struct BlobStoreGetResponse {
  data @0 :Data;
  found @1 :Bool;
}

struct BlobStoreDeleteRequest {
  key @0 :Text;
}

struct BlobStoreDeleteResponse {
  deleted @0 :Bool;
}

struct BlobStoreExistsRequest {
  key @0 :Text;
}

struct BlobStoreExistsResponse {
  exists @0 :Bool;
}

struct BlobStoreListRequest {
  prefix @0 :Text;
}

struct BlobStoreListResponse {
  keys @0 :List(Text);
}

# Streaming and replicated writes: declared for the host, not sent by the SDK.

struct BlobPutWithReplicationRequest {
  key @0 :Text;
  data @1 :Data;
  replicationFactor @2 :UInt8;
}

struct BlobPutWithReplicationResponse {
  checksum @0 :Text;
}

struct BlobStreamBeginRequest {
  key @0 :Text;
  streamId @1 :Text;
}

struct BlobStreamChunk {
  streamId @0 :Text;
  offset @1 :UInt64;
  data @2 :Data;
}

struct BlobStreamFinalize {
  streamId @0 :Text;
  checksum @1 :Text;
  totalSize @2 :UInt64;
}

struct BlobStreamResponse {
  streamId @0 :Text;
  success @1 :Bool;
}

# ---- assets ----

struct AssetReadRequest {
  path @0 :Text;
}

struct AssetReadResponse {
  data @0 :Data;
}

struct AssetExistsRequest {
  path @0 :Text;
}

struct AssetExistsResponse {
  exists @0 :Bool;
}

struct AssetListRequest {
  directory @0 :Text;
}

struct AssetListResponse {
  files @0 :List(Text);
}

# ---- registry ----
# find_by_tag and get_module answer with JSON; their one-text request and the
# empty request of list_modules have no record of their own.

struct RegistryGetMetadataRequest {
  moduleId @0 :Text;
}

struct RegistryGetMetadataResponse {
  name @0 :Text;
  version @1 :Text;
  tags @2 :List(Text);
}

struct RegistryGetCapabilitiesRequest {
  moduleId @0 :Text;
}

struct RegistryGetCapabilitiesResponse {
  provides @0 :List(Text);
  requires @1 :List(Text);
}

struct RegistryFindProvidersRequest {
  pattern @0 :Text;
}

struct RegistryFindProvidersResponse {
  providers @0 :List(Text);
}

struct RegistryListModulesResponse {
  modules @0 :List(Text);
}

# ---- configuration, health and logging over the service call ----
# Declared for the host; the SDK sends and reads none of them.

# Not module.capnp's ConfigEntry: here the value is plain text.
struct ConfigEntry {
  key @0 :Text;
  value @1 :Text;
}

struct ConfigSection {
  name @0 :Text;
  entries @1 :List(ConfigEntry);
}

struct InitConfig {
  settings @0 :List(ConfigEntry);
  sections @1 :List(ConfigSection);
}

# Not module.capnp's HealthStatus.
struct HealthStatus {
  healthy @0 :Bool;
  status @1 :Text;
  uptimeSeconds @2 :UInt64;
  activeRequests @3 :UInt32;
}

struct LogRequest {
  level @0 :UInt8;
  message @1 :Text;
  metadata @2 :Data;
}

/*
 * Gives BlobStoreClient bodies for streamed upload and download and for replicated upload. Each
 * coroutine completes at once with an Internal error and does no storage work.
 */
#include "qor/sdk/services.hpp"

namespace qor::sdk {

Task<std::string> BlobStoreClient::put_stream(std::string_view, std::vector<Bytes>) {
  co_return fail(QorError::internal("BlobStore streaming not yet implemented"));
}

Task<std::vector<Bytes>> BlobStoreClient::get_stream(std::string_view) {
  co_return fail(QorError::internal("BlobStore streaming not yet implemented"));
}

Task<std::string> BlobStoreClient::put_with_replication(std::string_view, Bytes, std::uint8_t) {
  co_return fail(QorError::internal("BlobStore replication factor not yet implemented"));
}

}  // namespace qor::sdk

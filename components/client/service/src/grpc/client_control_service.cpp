/*
 * Builds the service by moving its parts in; every operation reads them afterwards.
 */
#include "grpc/client_control_service.hpp"

#include <utility>

namespace tolv::grpc {

ClientControlService::ClientControlService(ClientControlServiceParts parts) : parts_(std::move(parts)) {}

}  // namespace tolv::grpc

/*
 * Tests the two location methods against three scripted servers that stand in for the primary,
 * fallback and destination lookup services. One test scripts found answers and checks every value
 * copied into the replies, including text the lookup client normalizes. The other leaves the
 * servers unscripted and checks that both methods answer OK without a location. It does so for a
 * service with a lookup client and for one with no parts, then counts the requests each server
 * received.
 */
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/service_call_test_support.hpp"
#include "rt/runtime.hpp"
#include "state/clock.hpp"
#include "tls/http_client.hpp"
#include "ui_data/geo_client.hpp"

namespace tolv::grpc {
namespace {

using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using Service = ClientControlService;

class GeoMethods : public ::testing::Test {
 protected:
  GeoMethods() { runtime_.start(); }

  // Builds a service whose only part is a lookup client pointed at the three servers, with a fresh
  // HTTP client and a manual clock.
  Service with_geo() {
    ClientControlServiceParts parts;
    parts.geo = std::make_shared<ui_data::GeoLookupClient>(
        ui_data::GeoServiceOrigins{primary_.base_url(), fallback_.base_url(), destination_.base_url()},
        tls::new_http_client(), std::nullopt, std::make_shared<state::ManualClock>());
    return Service(std::move(parts));
  }
  template <class Result, class Req>
  Result call(Service& service, boost::asio::awaitable<Result> (Service::*operation)(Request<Req>), Req message = {}) {
    return test::call_operation(runtime_.executor(), service, operation, std::move(message));
  }

  rt::Runtime runtime_{2};
  FakeControlPlane primary_;
  FakeControlPlane fallback_;
  FakeControlPlane destination_;
};

TEST_F(GeoMethods, AnswerTheFoundLocationsWithEveryValue) {
  // The org value "AS64500 Example Net" comes back as ISP name "Example Net", and country_name
  // fills the country.
  primary_.script("GET", "/json/",
                  ScriptedReply{.body = R"({"ip":"203.0.113.9","city":"Berlin","region":"BE","country_name":"Germany",)"
                                        R"("org":"AS64500 Example Net","latitude":52.5,"longitude":13.4})"});
  // The destination server is scripted under the bare address taken from the request's
  // server_addr. Its padded city and expanded address come back as "Sydney" and "2606:4700::1111".
  destination_.script("GET", "/2606:4700::1111",
                      ScriptedReply{.body = R"({"ip":"2606:4700:0:0:0:0:0:1111","success":true,"city":" Sydney ",)"
                                            R"("region":"NSW","country":"Australia","latitude":-33.9,"longitude":151.2})"});
  Service service = with_geo();

  auto user = call(service, &Service::get_user_geo);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->message.has_location());
  const pb::UserGeoLocation& u = user->message.location();
  EXPECT_EQ(u.ip(), "203.0.113.9");
  EXPECT_EQ(u.city(), "Berlin");
  EXPECT_EQ(u.region(), "BE");
  EXPECT_EQ(u.country(), "Germany");
  EXPECT_EQ(u.isp_name(), "Example Net");
  EXPECT_EQ(u.latitude(), 52.5);
  EXPECT_EQ(u.longitude(), 13.4);

  pb::GetDestinationGeoRequest request;
  // A bracketed IPv6 address with a port; only the host part is looked up.
  request.set_server_addr("[2606:4700::1111]:27015");
  auto destination = call(service, &Service::get_destination_geo, request);
  ASSERT_TRUE(destination);
  ASSERT_TRUE(destination->message.has_location());
  const pb::GeoLocation& d = destination->message.location();
  EXPECT_EQ(d.ip(), "2606:4700::1111");
  EXPECT_EQ(d.city(), "Sydney");
  EXPECT_EQ(d.region(), "NSW");
  EXPECT_EQ(d.country(), "Australia");
  EXPECT_EQ(d.latitude(), -33.9);
  EXPECT_EQ(d.longitude(), 151.2);
}

TEST_F(GeoMethods, NothingFoundIsAnOkAnswerWithoutALocation) {
  // Every service answers 404.
  Service service = with_geo();
  // A service with no parts answers both methods with empty replies and sends nothing.
  Service without{ClientControlServiceParts()};
  pb::GetDestinationGeoRequest request;
  request.set_server_addr("8.8.8.8:1");
  for (Service* s : {&service, &without}) {
    auto user = call(*s, &Service::get_user_geo);
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->message.has_location());
    auto destination = call(*s, &Service::get_destination_geo, request);
    ASSERT_TRUE(destination);
    EXPECT_FALSE(destination->message.has_location());
  }
  // Only the service with a lookup client reaches the servers; these counts are what its one user
  // lookup and one destination lookup produce when everything answers 404.
  EXPECT_EQ(primary_.requests().size(), 2U);
  EXPECT_EQ(fallback_.requests().size(), 1U);
  EXPECT_EQ(destination_.requests().size(), 1U);
}

}  // namespace
}  // namespace tolv::grpc

#include "proto/json/message_json.hpp"

namespace tolv::proto_json {

// Every message whose JSON form departs from the mapping's rules registers its field or
// message hooks here, keyed by its generated descriptor, for example:
//   table.on_field(tolv::api::v1::Foo::descriptor()->FindFieldByName("bar"),
//                  {.read = read_bar, .write = write_bar});
const HookTable& default_hooks() {
  static const HookTable table = [] {
    HookTable t;
    return t;
  }();
  return table;
}

}  // namespace tolv::proto_json

// The phone of the remote-control end-to-end run: starts the test relay, says where it listens,
// then pairs the test phone with the link it is given, as a phone that scanned the code would.
//
//   remote_phone NAME
//   stdout: "relay URL" once listening; "paired DEVICE-ID" or "error TEXT" after each pair line
//   stdin:  "pair LINK" lines; the phone stays connected until the input ends
#include <iostream>
#include <string>

#include "remote/identity.hpp"
#include "support/remote_phone.hpp"
#include "support/remote_relay.hpp"

namespace {

// The value of `key` ("r", "k", "c") in the part of the link after "#".
std::string link_part(const std::string& link, const std::string& key) {
  auto hash = link.find('#');
  if (hash == std::string::npos) return {};
  std::string rest = link.substr(hash + 1);
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string item = rest.substr(at, end - at);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "Test phone";
  ovik::test::TestRelay relay;
  std::cout << "relay " << relay.url() << std::endl;
  std::string line;
  int phones = 0;
  std::vector<std::unique_ptr<ovik::test::TestPhone>> paired;
  while (std::getline(std::cin, line)) {
    if (line.rfind("pair ", 0) != 0) continue;
    const std::string link = line.substr(5);
    auto key = ovik::remote::b64url_decode(link_part(link, "k"));
    auto code = ovik::remote::b64url_decode(link_part(link, "c"));
    if (!key || key->size() != 32 || !code || code->size() != 16) {
      std::cout << "error the link carries no key and code" << std::endl;
      continue;
    }
    ovik::remote::Key32 desktop{};
    std::copy(key->begin(), key->end(), desktop.begin());
    ovik::test::PairCode pair_code{};
    std::copy(code->begin(), code->end(), pair_code.begin());
    auto phone = std::make_unique<ovik::test::TestPhone>(relay, "phone-" + std::to_string(++phones),
                                                         desktop);
    auto answer = phone->pair(pair_code, name);
    if (answer && answer->value("op", "") == "paired") {
      std::cout << "paired " << answer->value("deviceId", "") << std::endl;
      paired.push_back(std::move(phone));
    } else {
      std::cout << "error " << (answer ? answer->dump() : "no answer") << std::endl;
    }
  }
  return 0;
}

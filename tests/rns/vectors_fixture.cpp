#include "vectors_fixture.h"

#include <cstdlib>
#include <iostream>

namespace meshlark::rns::testing {

Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  Bytes out;
  if (!from_hex(compact, out)) {
    std::cerr << "bad hex in test vector: " << text << "\n";
    std::abort();
  }
  return out;
}

const FixedIdentity FIXED_IDENTITIES[5] = {
    {"f8953ffaf607627e615603ff1530c82c434cf87c07179dd7689ea776f30b964cfb7ba6164af00c5111a45e69e57d885e1285f8dbfe3a21e95"
     "ae17cf676b0f8b7",
     "650b5d76b6bec0390d1f8cfca5bd33f9"},
    {"d85d036245436a3c33d3228affae06721f8203bc364ee0ee7556368ac62add650ebf8f926abf628da9d92baaa12db89bd6516ee92ec29765f"
     "3afafcb8622d697",
     "1469e89450c361b253aefb0c606b6111"},
    {"8893e2bfd30fc08455997caf7abb7a6341716768dbbf9a91cc1455bd7eeaf74cdc10ec72a4d4179696040bac620ee97ebc861e2443e527053"
     "7ae766d91b58181",
     "e5fe93ee4acba095b3b9b6541515ed3e"},
    {"b82c7a4f047561d974de7e38538281d7f005d3663615f30d9663bad35a716063c931672cd452175d55bcdd70bb7aa35a9706872a97963dc52"
     "029938ea7341b39",
     "1333b911fa8ebb16726996adbe3c6262"},
    {"08bb35f92b06a0832991165a0d9b4fd91af7b7765ce4572aa6222070b11b767092b61b0fd18b3a59cae6deb9db6d4bfb1c7fcfe076cfd66ee"
     "a7ddd5f877543b9",
     "d13712efc45ef87674fb5ac26c37c912"},
};

const char* const ID0_PUBLIC_KEY =
    "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdeeae8e1c50d"
    "b4b912c616501b";

}  // namespace meshlark::rns::testing

// What the transport needs from an interface: a way to send one packet.
#pragma once

#include <string>

#include "rns/bytes.h"

namespace meshlark::rns {

class Interface {
 public:
  virtual ~Interface() = default;
  // Sends one raw packet; false when the interface is down or the write failed.
  virtual bool send(ByteView raw) = 0;
  virtual std::string name() const = 0;
};

}  // namespace meshlark::rns

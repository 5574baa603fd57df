// What the transport needs from an interface: a way to send one packet.
#pragma once

#include <cstddef>
#include <string>

#include "rns/bytes.h"
#include "rns/constants.h"

namespace meshlark::rns {

class Interface {
 public:
  virtual ~Interface() = default;
  // Sends one raw packet; false when the interface is down or the write failed.
  virtual bool send(ByteView raw) = 0;
  virtual std::string name() const = 0;
  // The largest packet the interface carries; links through it ask for at
  // most this MTU.
  virtual std::size_t hw_mtu() const { return LOCAL_HW_MTU; }
};

}  // namespace meshlark::rns

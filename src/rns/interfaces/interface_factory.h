// Builds the interfaces of an own instance from the config's [interfaces]
// section: AutoInterface, TCPClientInterface, TCPServerInterface and
// UDPInterface. Anything else (other types, access codes, KISS framing over
// TCP, settings that do not work) is skipped, each with a sentence saying why.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rns/config.h"
#include "rns/interfaces/network_interface.h"
#include "rns/log.h"

namespace meshlark::rns {

struct BuiltInterfaces {
  std::vector<std::unique_ptr<NetworkInterface>> interfaces;  // not started
  std::vector<std::string> skipped;                           // one sentence per skipped enabled interface
  std::vector<std::string> disabled;                          // names of interfaces not enabled
};

// Timing knobs, so tests need not wait the reference's seconds.
struct InterfaceTimings {
  double tcp_reconnect_wait = 5.0;
};

BuiltInterfaces build_interfaces(const std::vector<InterfaceConfig>& configs,
                                 const NetworkInterface::Callbacks& callbacks, const Logger& log,
                                 const InterfaceTimings& timings = {});

}  // namespace meshlark::rns

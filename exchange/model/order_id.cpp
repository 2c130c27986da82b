// Client order IDs: machine number, time and a sequence under one lock.
#include "exchange/model/order_id.h"

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace exchange {
namespace {

uint16_t ComputeMachineNumber() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return 0;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(name), static_cast<uInt>(strlen(name)));
  return static_cast<uint16_t>(crc & 0xffff);
}

// Computed when the model is loaded, as the machine number never changes.
const uint16_t kMachine = ComputeMachineNumber();

std::mutex sequence_lock;  // guards sequence
uint16_t sequence = 0;

}  // namespace

uint16_t MachineNumber() { return kMachine; }

std::string NewOrderID() {
  std::lock_guard<std::mutex> lock(sequence_lock);
  ++sequence;  // wraps from 65535 to 0
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%05u%05u%05u", unsigned{kMachine},
                static_cast<unsigned>(ms & 0xffff), unsigned{sequence});
  return std::string(buf, 15);
}

}  // namespace exchange

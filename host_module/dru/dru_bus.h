// The host framework's message-bus interfaces, as the module and the host
// see them, for a build without the host's own framework: the bus client
// that a module is to the host, and the message object that the host
// delivers to it.
//
// This header is also what a host program includes; it is header-only and
// includes nothing of the library. Declaration order is slot order and must
// not change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Dru {

// IDruMessage is a bus message as the host delivers it: its serialised
// bytes and their count.
//
// The serialised bytes are one archive of named text fields, every number
// unsigned 32-bit big-endian:
//   "DRU1"                      4 bytes
//   message id                  4 bytes
//   name length, name bytes     the archive's (the message's) name
//   field count                 4 bytes
//   per field: name length, name bytes, value length, value bytes
// Nothing may follow the last field. Bytes that are not exactly one such
// archive are unreadable: no field can be read from them. For example the
// message "vexous.bus.appActive" (id 20007) with the field "Reason" = "1":
//   44 52 55 31  00 00 4e 27  00 00 00 14 "vexous.bus.appActive"
//   00 00 00 01  00 00 00 06 "Reason"  00 00 00 01 "1"
class IDruMessage {
 public:
  virtual ~IDruMessage() = default;
  // GetBytes points at the message's serialised bytes (valid while the
  // message lives); may be null when GetLength is 0.
  virtual const uint8_t* GetBytes() const = 0;
  virtual uint32_t GetLength() const = 0;
};

// CDruMessage is a message object that owns its bytes: what the framework
// makes when it flattens an archive, and what a host can build to deliver
// bytes it received.
class CDruMessage : public IDruMessage {
 public:
  CDruMessage() = default;
  explicit CDruMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* GetBytes() const override {
    return reinterpret_cast<const uint8_t*>(bytes_.data());
  }
  uint32_t GetLength() const override { return static_cast<uint32_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// IDruMessageQueueClient is a client of the host's message bus. The module
// object that InitModule returns is one; the host asks it for its name,
// delivers bus messages to it and asks it for its interfaces by name.
class IDruMessageQueueClient {
 public:
  virtual ~IDruMessageQueueClient() = default;
  virtual void Reserved1() = 0;
  // HandleMessage receives the bus message `message` named `name`;
  // `context` is the bus's own and may be ignored. Returns the client's
  // answer code for the bus.
  virtual uint32_t HandleMessage(const char* name, void* context, IDruMessage* message) = 0;
  // GetModuleName is the identifier under which the host knows the client.
  virtual const char* GetModuleName() = 0;
  virtual uint32_t Reserved2() { return 0; }
  virtual uint32_t Reserved3() { return 0; }
  // QueryInterface is the client's interface named `name`, or null.
  virtual void* QueryInterface(const char* /*name*/) { return nullptr; }
};

}  // namespace Dru

// The host applications' callback interfaces that the task manager reaches:
// the callbacks common to every host application (log lines and error
// records among them), and the per-application interfaces between which the
// manager chooses by a context's source application.
//
// Every operation is virtual with a default body, so a host overrides only
// what it serves. A throwing default throws a runtime error whose text is
// "<Interface>::<Operation> not implemented" and that carries no error code.
#pragma once

#include <string>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/throw_error.h"

namespace halcyx {

namespace host_detail {
// ThrowNotImplemented throws the default bodies' runtime error.
[[noreturn]] inline void ThrowNotImplemented(const char* interface_name, const char* operation) {
  halcyx_throw_error(std::string(interface_name) + "::" + operation + " not implemented");
}
}  // namespace host_detail

// IWebService is the host's web service: it carries the library's HTTP
// requests and DNS TXT look-ups.
class IWebService {
 public:
  virtual ~IWebService() = default;
  virtual void WebServiceRequest(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IWebService", "WebServiceRequest");
  }
};

// IAppCommon holds the callbacks common to every host application. The
// library hands it its log lines and error records, always on the host's
// main thread (through the task manager).
class IAppCommon : public virtual IWebService {
 public:
  ~IAppCommon() override = default;
  // OnHalcyxError receives an error that the library reports.
  virtual void OnHalcyxError(const ErrorDesc& /*error*/) {}
  // OnHalcyxLog receives one finished log line.
  virtual void OnHalcyxLog(const std::string& /*line*/, const LogLevel& /*level*/) {}
};

// IAppIPC sends messages to the host's other processes.
class IAppIPC {
 public:
  virtual ~IAppIPC() = default;
  virtual void SendIPCMessage(const std::string& /*message*/) {
    host_detail::ThrowNotImplemented("IAppIPC", "SendIPCMessage");
  }
  virtual bool IPCSupported() { host_detail::ThrowNotImplemented("IAppIPC", "IPCSupported"); }
};

// IVxObCryptoProxy gives the host's proxy settings. Its operations belong to
// the host bridge's web transport and are declared there.
class IVxObCryptoProxy {
 public:
  virtual ~IVxObCryptoProxy() = default;
};

// IVexoApp is the host's meeting application. Its meeting operations
// (meeting values, notifications, bulletin board) belong to the host bridge.
class IVexoApp : public virtual IVxObCryptoProxy,
                 public virtual IAppCommon,
                 public virtual IAppIPC {
 public:
  ~IVexoApp() override = default;
  // The meeting application answers inter-process requests by default with
  // "not supported" instead of throwing.
  void SendIPCMessage(const std::string& /*message*/) override {}
  bool IPCSupported() override { return false; }
};

// IVexoAppService is the host's account-service application.
class IVexoAppService : public virtual IAppCommon {
 public:
  ~IVexoAppService() override = default;
};

// IVexoPhoneApp is the host's phone application.
class IVexoPhoneApp : public virtual IAppCommon, public virtual IVxObCryptoProxy {
 public:
  ~IVexoPhoneApp() override = default;
};

namespace quillo {
// IQuilloApp is the host's mail application.
class IQuilloApp : public virtual IAppCommon,
                   public virtual IVxObCryptoProxy,
                   public virtual IAppIPC {
 public:
  ~IQuilloApp() override = default;
};
}  // namespace quillo

namespace voicemail {
// IVoicemailApp is the host's voicemail application.
class IVoicemailApp : public virtual IAppCommon {
 public:
  ~IVoicemailApp() override = default;
};
}  // namespace voicemail

}  // namespace halcyx

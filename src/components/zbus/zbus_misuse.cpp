// Compiled once per case by zbus_misuse.cmake: with no case defined it must
// compile; with any case defined it must not, because the call or handler has
// the wrong shape for its command.
#include "interfaces/bus_commands.h"
#include "interfaces/media_exchange.h"

namespace hovar {

void Use(ZBus& bus, const std::shared_ptr<WebMp4>& web) {
  [[maybe_unused]] Result<bool> state = bus.Call(kMdAddHandle, "name", EventHandler());
  (void)bus.Call(kNetQosPort, "TCP", "new", uint32_t{554});
  (void)bus.Call(kStreamdMp4, "key", StreamType::Main, web);
  (void)bus.Call(kStreamdStreamStart, StreamType::Sub);
  (void)bus.Register(kSdcardFormat, [](bool) { return Result<SdStatus>(SdStatus{}); });
#if defined(INT_FOR_PORT)
  (void)bus.Call(kNetQosPort, "TCP", "new", 554);
#elif defined(INT_FOR_STREAM_TYPE)
  (void)bus.Call(kStreamdStreamStart, 1);
#elif defined(TEXT_FOR_FLAG)
  (void)bus.Call(kSdcardFormat, "true");
#elif defined(MISSING_ARGUMENT)
  (void)bus.Call(kMdAddHandle, "name");
#elif defined(EXTRA_ARGUMENT)
  (void)bus.Call(kMdDelHandle, "name", "more");
#elif defined(WRONG_WRITER)
  (void)bus.Call(kStreamdMp4, "key", StreamType::Main, std::shared_ptr<Subscribers>());
#elif defined(WRONG_ANSWER_TYPE)
  [[maybe_unused]] Result<std::string> status = bus.Call(kSdcardFormat, true);
#elif defined(WRONG_HANDLER_PARAMETER)
  (void)bus.Register(kSdcardFormat, [](int) { return Result<SdStatus>(SdStatus{}); });
#elif defined(WRONG_HANDLER_ANSWER)
  (void)bus.Register(kSdcardFormat, [](bool) { return Result<bool>(true); });
#endif
}

}  // namespace hovar

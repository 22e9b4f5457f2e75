#include "services/ddns/client/dyndns.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "components/deviceinfo/deviceinfo.h"
#include "components/http/http_client.h"

namespace hovar::ddns {
namespace {

// Enough for the one-line answers of the protocol; a provider that sends more or never
// finishes must not hold up later updates.
constexpr size_t kReplyCap = 64 * 1024;
constexpr std::chrono::seconds kUpdateLimit{30};
constexpr std::chrono::seconds kConnectLimit{1};
// Answers that refuse the account or the host name, or block the client: sending the same
// request again cannot succeed and gets the account blocked.
constexpr std::array<std::string_view, 5> kStopAnswers = {"badauth", "nohost", "notfqdn", "abuse",
                                                          "badagent"};

// The answer's code: its text up to the first white space.
std::string_view AnswerCode(std::string_view body) {
  const auto end = std::find_if(body.begin(), body.end(),
                                [](unsigned char ch) { return std::isspace(ch) != 0; });
  return body.substr(0, static_cast<size_t>(end - body.begin()));
}

class Dyndns final : public DdnsClient {
 public:
  Dyndns(DyndnsAccount a, std::string host, std::string caFile)
      : account_(std::move(a)), host_(std::move(host)), caFile_(std::move(caFile)) {}

  Error Update(const Context& ctx) override {
    http::HttpCall call;
    call.url = "https://" + host_ + "/nic/update?hostname=" + QueryEscape(account_.domain);
    call.scheme = "https";
    call.caFile = caFile_;
    call.user = account_.username;
    call.password = account_.password;
    call.connectTimeout = kConnectLimit;
    call.totalTimeout = kUpdateLimit;
    call.bodyCap = kReplyCap;
    // The protocol refuses clients that do not name themselves and their version.
    call.headers.push_back(std::string("User-Agent: hovar/") + deviceinfo::kFirmwareVersion);
    Result<http::HttpReply> reply = http::Exchange(ctx, call);
    if (!reply) return reply.error();
    const std::string& body = reply->body;
    if (body.starts_with("good") || body.starts_with("nochg")) return {};
    const std::string_view code = AnswerCode(body);
    if (std::find(kStopAnswers.begin(), kStopAnswers.end(), code) != kStopAnswers.end()) {
      return Error::Wrap(code, ErrUpdatesStopped);
    }
    return Error::New(body);
  }

 private:
  const DyndnsAccount account_;
  const std::string host_;
  const std::string caFile_;
};

}  // namespace

const Error ErrUpdatesStopped = Error::New("updates stop until the settings change");

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::unique_ptr<DdnsClient> NewDyndnsClient(DyndnsAccount account, std::string host,
                                            std::string caFile) {
  return std::make_unique<Dyndns>(std::move(account), std::move(host), std::move(caFile));
}

}  // namespace hovar::ddns

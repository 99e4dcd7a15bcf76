/*
 * Decides which provider domains may vouch for an account domain and supplies the client that
 * talks to a provider. A delegation check goes through the delegation cache to a TXT look-up with
 * retries, and a request for a client goes through the client cache to MakeIDPClient. Both fills
 * pass through keptOrThrown, which either turns a failure into a kept error record or lets it
 * escape so that the next look-up tries again. The stored tokens are separate state under
 * `mutex_`, which these look-ups do not take.
 */
#include "identity/idp_manager.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/async_value.h"
#include "foundation/errors.h"
#include "identity/idp_client.h"
#include "identity/idp_dns.h"
#include "identity/idp_requests.h"

namespace halcyx {

namespace {

constexpr char kDelegationFill[] = "create_func(IDP delegation)";
constexpr char kClientFill[] = "create_func(IdpClient)";

// keptOrThrown is the value a fill leaves in a cache: the outcome of `make`,
// or its failure as an error record under `fill_name`. A failure that says
// nothing lasting about the domain is thrown again, so nothing is kept.
template <typename Value, typename Make>
Value keptOrThrown(const char* fill_name, Make&& make) {
  try {
    return Value(make());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Rethrowing leaves the cache without a value, and the caller sees the original exception
    // type; a kept failure surfaces through throwKept as a ClientException instead.
    if (idp_internal::IsTransient(error)) throw;
    return Value(ExceptionToErrorDesc(fill_name, error));
  }
}

[[noreturn]] void throwKept(const ErrorDesc& error) {
  throw ClientException(error.code, error.message, error_reason::kNone);
}

}  // namespace

IdpManager::IdpManager(GlobalContext* gctx, ICurly& curly, std::string proxy_address)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "IdpManager"),
      curly_(curly),
      snapshot_attempts_(5),
      snapshot_retry_delay_ms_(100),
      dns_attempts_(5),
      proxy_address_(std::move(proxy_address)),
      idp_delegation_cache_([this] { return gctx_->GetClock()->MonotonicTime(); },
                            [this](const DelegationValue& value) -> std::optional<int64_t> {
                              // An answer without a delegation may be a record
                              // not published yet; one that names some is kept.
                              if (value.HasResult() && value.GetResult().empty()) {
                                // HasResult is tested first because a kept failure has no result
                                // to read; such a failure gets nullopt below, like an answer that
                                // names delegations.
                                return gctx_->GetIdpSettings().no_delegation_keep_ns;
                              }
                              return std::nullopt;
                            }) {}

IdpManager::~IdpManager() = default;

void IdpManager::SetIdpAccessToken(const std::string& token) {
  tarnik::SecretBuffer next = tarnik::SecretBuffer::from_text(token);
  std::lock_guard<std::mutex> lock(mutex_);
  idp_access_token_ = std::move(next);
}

void IdpManager::SetIdpIDToken(const std::string& token) {
  tarnik::SecretBuffer next = tarnik::SecretBuffer::from_text(token);
  std::lock_guard<std::mutex> lock(mutex_);
  idp_id_token_ = std::move(next);
}

bool IdpManager::HasIdpAccessToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !idp_access_token_.empty();
}

std::unique_ptr<IIdpClient> IdpManager::MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                      const FQDN& idp_domain) {
  const URL base = idp_domain.ToURL(URL::Scheme::https);
  // Discovery and key set share one deadline, so that the threads waiting
  // for this provider's client wait no longer than that.
  const idp_internal::FillDeadline deadline =
      idp_internal::FillDeadline::In(gctx_->GetClock(), gctx_->GetIdpSettings().fill_deadline_ns);
  auto client = std::make_unique<IdpClient>(gctx_, curly_);
  // The order matters: SetIDPSnapshotPath throws until a configuration is loaded. If loading
  // throws, the unique_ptr destroys the half-made client, so no caller sees one without its keys.
  client->LoadOpenIDConfiguration(ctx, base, deadline.At());
  client->SetIDPSnapshotPath(gctx_->GetInitAuthOptions().idp_extra);
  return client;
}

std::string IdpManager::GetProxyAddress() const { return proxy_address_; }

// --- delegations -------------------------------------------------------------------

IdpManager::IdpDelegations IdpManager::getIdpDelegationsForADN(const std::shared_ptr<Context>& ctx,
                                                               const FQDN& adn) const {
  const IdpSettings settings = gctx_->GetIdpSettings();
  IClock* const clock = gctx_->GetClock();
  const std::string domain = adn.ToString();
  // The delay doubles after each failed attempt, so a first delay of 100 ms gives waits of 100,
  // 200, 400 and 800 ms between five attempts, unless the fill deadline ends the loop sooner.
  int64_t delay = idp_internal::FirstRetryDelay(settings.first_retry_delay_ns);
  const idp_internal::FillDeadline deadline =
      idp_internal::FillDeadline::In(clock, settings.fill_deadline_ns);
  for (int32_t attempt = 0; attempt < dns_attempts_; ++attempt) {
    // Each attempt is a request of its own, so no two share an id.
    const CurlyDNSTXTLookupRequest request = CurlyDNSTXTLookupRequest::Make(ctx, domain);
    std::vector<std::string> records;
    bool answered = false;
    try {
      records = curly_.Do(request)->waitForResolveAndGetWithTimeout(
          ctx, deadline.AttemptWait(settings.attempt_deadline_ns));
      answered = true;
    } catch (const CurlError&) {
      // Cancellation is checked before the retry decision; otherwise a cancelled look-up could be
      // reported as a transport error.
      ctx->ThrowOnCanceled();
      // The transport's own error is rethrown on the last attempt, or when the deadline would pass
      // during the coming wait, since no further attempt could start in time.
      if (attempt + 1 == dns_attempts_ || deadline.PassedAfter(delay)) throw;
    } catch (const AsyncValueTimeoutError&) {
      ctx->ThrowOnCanceled();
      if (attempt + 1 == dns_attempts_ || deadline.PassedAfter(delay)) throw;
    }
    if (answered) {
      // An answer without a usable record returns an empty set, which counts as a success: it is
      // not retried here, and the cache keeps it only for the no-delegation time.
      IdpDelegations out;
      for (const std::string& record : records) {
        if (!idp_dns::HasHalcyxPrefix(record)) continue;
        try {
          const idp_dns::Delegation delegation =
              idp_dns::ParseDelegation(record, settings.commercial_cloud_identifier);
          out.emplace(delegation.cloud, delegation.delegated_domain.ToString());
        } catch (const std::exception&) {
          // A record that breaks the form delegates nothing.
        }
      }
      return out;
    }
    HX_LOG(ctx, "TXT look-up of " + domain + ": attempt " + std::to_string(attempt + 1) +
                    " failed in transport");
    WaitOrCancel(ctx, clock, delay);
    delay = SaturatingMul(delay, 2);
  }
  // dns_attempts_ is 5: the loop returns or throws.
  throw ClientException(1, "getIdpDelegationsForADN: no attempt made", 116);
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationWithCache(
    const std::shared_ptr<Context>& ctx, const FQDN& adn) {
  const auto got = idp_delegation_cache_.GetOrCreate(adn.ToString(), [&] {
    return keptOrThrown<DelegationValue>(kDelegationFill,
                                         [&] { return getIdpDelegationsForADN(ctx, adn); });
  });
  // The value is either the delegations or a kept failure; a transient failure has already left
  // GetOrCreate as an exception.
  if (!got.first.HasResult()) throwKept(got.first.GetError());
  return got.first.GetResult();
}

bool IdpManager::isValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id,
                                   const FQDN& adn, const FQDN& idp_domain) {
  const IdpDelegations delegations = getIdpDelegationWithCache(ctx, adn);
  // Both halves of the pair must match exactly. With the set {(0, "idp.example.com")}, cloud 0
  // with idp.example.com gives true, while cloud 1 or login.idp.example.com gives false.
  return delegations.count({cloud_id, idp_domain.ToString()}) != 0;
}

void IdpManager::checkValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id,
                                      const FQDN& adn, const FQDN& idp_domain) {
  if (!isValidDelegation(ctx, cloud_id, adn, idp_domain)) {
    // Error 30005 means that the look-up worked but names no such pair; a failed look-up throws
    // from isValidDelegation before this point.
    throw ClientException(30005,
                          "checkValidDelegation: couldn't validate IDP delegation DNS record",
                          error_reason::kNone);
  }
}

// --- provider clients --------------------------------------------------------------

std::shared_ptr<IIdpClient> IdpManager::getIdpClientWithCache(const std::shared_ptr<Context>& ctx,
                                                              const FQDN& idp_domain) {
  const auto got = idp_client_cache_.GetOrCreate(idp_domain.ToString(), [&] {
    return keptOrThrown<ClientValue>(kClientFill, [&] {
      std::shared_ptr<IIdpClient> client = MakeIDPClient(ctx, idp_domain);
      // A null client becomes a failure here, so getIdpClientWithCache does not hand out a null
      // pointer as a result.
      if (!client) throw ClientException(1, "MakeIDPClient: no client made", 116);
      return client;
    });
  });
  if (!got.first.HasResult()) throwKept(got.first.GetError());
  return got.first.GetResult();
}

std::string IdpManager::GetIdpTypeFromDomain(const FQDN& idp_domain,
                                             const std::string& hosted_domain) {
  const std::vector<std::string>& labels = idp_domain.GetParts();
  // Exactly three labels are required: with `hosted_domain` "example.com", "acme.example.com"
  // gives "Okta", while "a.b.example.com" and "example.com" give their own text. The size test
  // also keeps labels[2] in range.
  if (labels.size() == 3 && labels[1] + "." + labels[2] == hosted_domain) return "Okta";
  return idp_domain.ToString();
}

}  // namespace halcyx

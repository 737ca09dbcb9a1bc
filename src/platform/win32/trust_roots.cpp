#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include "platform/trust_roots.hpp"

namespace parlevo::platform {

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c))
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace parlevo::platform
#endif  // _WIN32

// Owning handles for the OpenSSL objects this room uses, and the library's error text.
#pragma once

#include "common/owned.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>

namespace pylk::tls {

using PKeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = common::Owned<X509, X509_free>;
using BioPtr = common::Owned<BIO, BIO_free_all>;
using GeneralNamesPtr = common::Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using X509NamePtr = common::Owned<X509_NAME, X509_NAME_free>;

// The reasons the library queued for its latest failure (the queue is emptied), or
// `fallback` when it queued none.
std::string openssl_error(std::string_view fallback);

// What a memory BIO holds, as text.
std::string bio_text(BIO* bio);

}  // namespace pylk::tls

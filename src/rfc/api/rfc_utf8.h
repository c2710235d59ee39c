// Additions of this library to the RFC API for large values: a STRING
// setter that takes UTF-8, for large texts that the caller has in UTF-8
// already, and an XSTRING getter that copies nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rfc/api/rfc.h"

// Stores under the upper-cased field name exactly the value RfcSetString
// stores for the SAP UC form of `text` (each ill-formed UTF-8 sequence
// becomes U+FFFD, one per maximal subpart), with the same failures and
// error record. Well-formed text is moved into the call's values, not
// copied; `text` is left empty in every case.
RfcRc RfcSetStringUTF8(RfcFunctionHandle function, const SAP_UC* name, std::string&& text,
                       RfcErrorInfo* error) noexcept;

// The bytes RfcGetXString would copy out, viewed where the call's values hold
// them: `bytes` views them and `keep` holds them for as long as it lives,
// also after the field was set again or the call's handle released. Fails
// as RfcGetXString does for an unknown handle or field, and with
// RFC_INVALID_PARAMETER when `keep` or `bytes` is null.
RfcRc RfcGetXStringView(RfcFunctionHandle function, const SAP_UC* name,
                        std::shared_ptr<const void>* keep, std::string_view* bytes,
                        RfcErrorInfo* error) noexcept;

// An addition of this library to the RFC API: a STRING setter that takes
// UTF-8, for large texts that the caller has in UTF-8 already.
#pragma once

#include <string>

#include "rfc/api/rfc.h"

// Stores under the upper-cased field name exactly the value RfcSetString
// stores for the SAP UC form of `text` (each ill-formed UTF-8 sequence
// becomes U+FFFD, one per maximal subpart), with the same failures and
// error record. Well-formed text is moved into the call's values, not
// copied; `text` is left empty in every case.
RfcRc RfcSetStringUTF8(RfcFunctionHandle function, const SAP_UC* name, std::string&& text,
                       RfcErrorInfo* error) noexcept;

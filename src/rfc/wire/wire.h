// Public interface of the RFC wire codecs: NI frames, APPC records, RFC_PRO
// messages, the ABAP value model and its binary encodings, and the text
// conversions between UTF-8 and UTF-16. Pure functions over bytes; nothing
// here touches a socket, throws, or keeps global state.
#pragma once

#include "rfc/wire/abap_type.h"
#include "rfc/wire/appc.h"
#include "rfc/wire/bytes.h"
#include "rfc/wire/cpic.h"
#include "rfc/wire/decfloat.h"
#include "rfc/wire/expected.h"
#include "rfc/wire/ni.h"
#include "rfc/wire/packed.h"
#include "rfc/wire/tags.h"
#include "rfc/wire/types.h"
#include "rfc/wire/utclong.h"
#include "rfc/wire/utf.h"
#include "rfc/wire/value.h"

// Turns one of Clang's warnings off for a stretch of a public header, where a
// project that includes it with Clang's strictest warnings would be warned of
// what the header does on purpose; each use says why. Nothing elsewhere.
#pragma once

#if defined(__clang__)
#define MPD_DETAIL_PRAGMA(text) _Pragma(#text)
#define MPD_CLANG_ALLOW_BEGIN(warning) \
    MPD_DETAIL_PRAGMA(clang diagnostic push) MPD_DETAIL_PRAGMA(clang diagnostic ignored warning)
#define MPD_CLANG_ALLOW_END MPD_DETAIL_PRAGMA(clang diagnostic pop)
#else
#define MPD_CLANG_ALLOW_BEGIN(warning)
#define MPD_CLANG_ALLOW_END
#endif

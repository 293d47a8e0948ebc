#pragma once

// Bounded text held inline: N bytes, no heap, no exceptions. Every operation
// keeps a NUL inside the N bytes, so the text is at most N - 1 characters, and
// anything that would not fit is cut silently. The type is a plain block of N
// chars, so records that embed it may be zeroed and copied as raw memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace kiv_detail {
// Kept out of the class on purpose: copies of different capacities compile to
// the same code and get merged, and a store through the class type then trips
// the compiler's bounds warning against the wrong capacity.
inline void MoveTerminated(char* dst, const char* src, size_t len) {
    memmove(dst, src, len);
    dst[len] = '\0';
}
}  // namespace kiv_detail

template <size_t N>
class CKivCharArray {
    static_assert(N >= 1, "a character array needs room for its terminator");

  public:
    using CKivArray = char[N];
    using RawCharacterSequence = CKivArray;

    CKivCharArray() { Clear(); }

    template <size_t M>
    CKivCharArray(const char (&szData)[M]) {  // NOLINT: implicit from literals by design
        _MyCopy(szData);
    }

    void Clear() { m_value[0] = '\0'; }

    // Bounded by N, so a view of an unterminated record field never reads past it.
    size_t Length() const { return strnlen(m_value, N); }

    size_t Size() const { return N; }

    const CKivArray& data() const { return m_value; }

    // Only valid while Length() < N, which every operation of this type keeps;
    // a BuffCast view of a full record field is not terminated.
    const char* c_str() const { return m_value; }

    // For NUL-terminated text of unknown extent; reads at most N bytes of it.
    CKivCharArray& UnSafeCopyFrom(const char* czBuff) {
        if (czBuff == nullptr) {
            return *this;
        }
        // The effect of strncpy over N bytes (text, then NUL padding), spelt out
        // because the compiler cannot see that the terminator follows.
        const size_t len = strnlen(czBuff, N);
        memcpy(m_value, czBuff, len);
        memset(m_value + len, 0, N - len);
        m_value[N - 1] = '\0';
        return *this;
    }

    template <size_t M>
    CKivCharArray& CopyFrom(const char (&szData)[M]) {
        return _MyCopy(szData);
    }

    template <size_t M>
    CKivCharArray& CopyFrom(const CKivCharArray<M>& rhs) {
        return _MyCopy(rhs.data());
    }

    // Substring of rhs from pos, at most len characters; rhs may be this array.
    template <size_t M>
    CKivCharArray& CopyFrom(const CKivCharArray<M>& rhs, size_t pos, size_t len) {
        const size_t src_len = rhs.Length();
        if (src_len <= pos) {
            Clear();
            return *this;
        }
        size_t copy_len = len;
        if (copy_len > N - 1) {
            copy_len = N - 1;
        }
        if (copy_len > src_len - pos) {
            copy_len = src_len - pos;
        }
        memmove(m_value, rhs.data() + pos, copy_len);
        m_value[copy_len] = '\0';
        return *this;
    }

    CKivCharArray& Append(char cValue) {
        const size_t cur = Length();
        if (cur >= N - 1) {
            return *this;
        }
        m_value[cur] = cValue;
        m_value[cur + 1] = '\0';
        return *this;
    }

    template <size_t M>
    CKivCharArray& Append(const char (&szBuff)[M]) {
        return Append(szBuff, M);
    }

    // Appends the text of szBuff found within its first len bytes (never past
    // its M bytes), cut to what fits.
    template <size_t M>
    CKivCharArray& Append(const char (&szBuff)[M], size_t len) {
        const size_t src_len = strnlen(szBuff, len < M ? len : M);
        if (src_len == 0) {
            return *this;
        }
        const size_t cur = Length();
        if (cur >= N - 1) {
            return *this;
        }
        size_t copy_len = N - 1 - cur;
        if (copy_len > src_len) {
            copy_len = src_len;
        }
        memmove(m_value + cur, szBuff, copy_len);
        m_value[cur + copy_len] = '\0';
        return *this;
    }

    CKivCharArray& Append(int32_t iValue) {
        uint32_t magnitude = static_cast<uint32_t>(iValue);
        if (iValue < 0) {
            Append('-');
            // Unsigned negation, so INT32_MIN yields 2147483648.
            magnitude = 0u - magnitude;
        }
        return ParseInt(magnitude, Length());
    }

    // Decimal digits of iValue from start_pos, then a NUL. A number too long
    // for the room up to N - 2 keeps only its low-order digits that fit.
    CKivCharArray& ParseInt(uint64_t iValue, size_t start_pos) {
        const int pos = _ParseIntRight(iValue, start_pos);
        if (static_cast<long long>(pos) < static_cast<long long>(start_pos)) {
            return *this;
        }
        const size_t from = static_cast<size_t>(pos) + 1;
        memmove(m_value + start_pos, m_value + from, N - from);
        return *this;
    }

    // Writes the digits right-aligned, the last at N - 2 and a NUL at N - 1,
    // never below start_pos; returns the position just before the first digit.
    int _ParseIntRight(uint64_t iValue, size_t start_pos) {
        static_assert(N >= 2, "no room for a digit");
        m_value[N - 1] = '\0';
        int pos = static_cast<int>(N) - 2;
        if (iValue == 0 && start_pos < N - 1) {
            m_value[N - 2] = '0';
            return static_cast<int>(N) - 3;
        }
        while (iValue != 0 && static_cast<long long>(pos) >= static_cast<long long>(start_pos)) {
            m_value[pos] = static_cast<char>('0' + iValue % 10);
            iValue /= 10;
            --pos;
        }
        return pos;
    }

    int32_t ToInt32() const {
        if (Length() < N) {
            return atoi(m_value);
        }
        char tmp[N + 1];
        memcpy(tmp, m_value, N);
        tmp[N] = '\0';
        return atoi(tmp);
    }

    template <size_t M>
    int Comp(const char (&szData)[M]) const {
        return Comp(BuffCast(szData));
    }

    // 1 when rhs sorts after this text, -1 when before, 0 when equal; a
    // literal counts its NUL, so "all" matches only the text all. An rhs
    // without a NUL matches any text it is a prefix of.
    template <size_t M>
    int Comp(const CKivCharArray<M>& rhs) const {
        const char* lhs = m_value;
        const char* other = rhs.data();
        // This array always ends inside N bytes, so stopping at N changes no result.
        const size_t limit = M < N ? M : N;
        for (size_t i = 0; i < limit; ++i) {
            const signed char a = static_cast<signed char>(lhs[i]);
            const signed char b = static_cast<signed char>(other[i]);
            if (a != b) {
                return b > a ? 1 : -1;
            }
            if (b == '\0') {
                return 0;
            }
        }
        return 0;
    }

    // Appends the pieces between occurrences of ch to res: empty pieces are
    // kept, except after a trailing separator. res is not cleared.
    template <size_t M>
    void SplitByChar(std::vector<CKivCharArray<M>>& res, char ch) const {
        // A copy, because this array may live inside res and move when it grows.
        // Only the text is copied: the bytes after it carry nothing.
        const size_t len = Length();
        CKivCharArray tmpCharArray;
        memcpy(tmpCharArray.m_value, m_value, len);
        if (len < N) {
            tmpCharArray.m_value[len] = '\0';
        }
        size_t start = 0;
        for (size_t i = 0; i < len; ++i) {
            if (tmpCharArray.m_value[i] != ch) {
                continue;
            }
            CKivCharArray<M> piece;
            piece.CopyFrom(tmpCharArray, start, i - start);
            res.push_back(piece);
            start = i + 1;
        }
        if (len > start) {
            CKivCharArray<M> piece;
            piece.CopyFrom(tmpCharArray, start, len - start);
            res.push_back(piece);
        }
    }

    // Views a raw character buffer in place as a CKivCharArray<M>; the buffer
    // must outlive the view. Called as CKivCharArray<1>::BuffCast(field).
    template <size_t M>
    static CKivCharArray<M>& BuffCast(char (&szBuff)[M]) {
        return reinterpret_cast<CKivCharArray<M>&>(szBuff);
    }

    template <size_t M>
    static const CKivCharArray<M>& BuffCast(const char (&szBuff)[M]) {
        return reinterpret_cast<const CKivCharArray<M>&>(szBuff);
    }

  private:
    template <size_t M>
    CKivCharArray& _MyCopy(const char (&szData)[M]) {
        if (szData[0] == '\0') {
            Clear();
            return *this;
        }
        if (M <= 48) {
            // Literals and short record fields: the fixed move is cheaper than
            // finding the length, and bytes past the source's NUL mean nothing.
            constexpr size_t MOVE_SIZE = (M < N ? M : N) - 1;
            kiv_detail::MoveTerminated(m_value, szData, MOVE_SIZE);
            return *this;
        }
        size_t move_len = strnlen(szData, M);
        if (move_len > N - 1) {
            move_len = N - 1;
        }
        kiv_detail::MoveTerminated(m_value, szData, move_len);
        return *this;
    }

    RawCharacterSequence m_value;
};

using CInstrumentType = CKivCharArray<32>;
using CFPGADMANameType = CKivCharArray<64>;
using CChannelNameType = CKivCharArray<64>;
using CConfigFileNameType = CKivCharArray<256>;
using CAddressType = CKivCharArray<256>;
using CMACType = CKivCharArray<256>;
using CIPType = CKivCharArray<256>;
using CBufferType = CKivCharArray<1024>;
using CInstrumentListType = CKivCharArray<4096>;

static_assert(std::is_trivially_copyable<CInstrumentType>::value,
              "records embedding it are copied as raw memory");
static_assert(std::is_standard_layout<CInstrumentType>::value, "BuffCast views raw buffers as this type");
static_assert(sizeof(CKivCharArray<16>) == 16 && alignof(CKivCharArray<16>) == 1,
              "the array is exactly its N bytes");

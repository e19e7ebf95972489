/*
 * Writes a base::Time as RFC 3339 text and reads such text back, both by way of a count of days
 * since 1970-01-01. The writer adds the zone offset to the UTC seconds, splits the sum into a day
 * and a second of that day, and turns the day into a date; the parser goes the other way and
 * subtracts the offset. The writer makes its checks before it appends, so a failed call leaves the
 * output string as it was.
 */
#include "filesystem/time_text.h"

#include <cstdint>

namespace site::filesystem {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm), valid for the whole int64 range used here.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the year before, which puts the leap day at the very
  // end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: January of year 0 has y =
  // -1 here and must land in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; the last day of an era, 146096, becomes 145999
  // and so year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// Rounds down, so instants before 1970 fall on the right day: -1 second is day -1, leaving second
// 86399.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month indexes the table, so it must already be within 1..12.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Takes non-negative values only; width is a minimum, padded with zeros.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// Parses s[pos, pos+len) as decimal digits within [lo, hi].
bool Number(std::string_view s, size_t pos, size_t len, int lo, int hi,
            int* v) {
  // Nothing here checks the length of s; callers must know it reaches pos + len.
  int x = 0;
  for (size_t i = pos; i < pos + len; i++) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  if (x < lo || x > hi) return false;
  *v = x;
  return true;
}

}  // namespace

base::Error AppendTimeText(std::string& out, const base::Time& t) {
  // Normalise the fraction first, so that a record with nanoseconds outside
  // 0..999999999 still names the right instant.
  int64_t secs = t.unix_seconds;
  int64_t nanos = t.nanos;
  // With nanos = -1 the carry is -1: one second less and 999999999 nanoseconds.
  if (nanos < 0 || nanos >= 1000000000) {
    int64_t carry = FloorDiv(nanos, 1000000000);
    if (__builtin_add_overflow(secs, carry, &secs)) {
      return base::New("Time.MarshalJSON: year outside of range [0,9999]");
    }
    nanos -= carry * 1000000000;
  }
  int64_t local;
  if (__builtin_add_overflow(secs, int64_t{t.offset_seconds}, &local)) {
    return base::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999) {
    return base::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const int32_t zone = t.offset_seconds / 60;  // minutes, toward zero
  if (t.offset_seconds != 0 && (zone < 0 ? -int64_t{zone} : zone) / 60 >= 24) {
    return base::New("Time.MarshalJSON: timezone hour outside of range [0,23]");
  }

  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, rem / 3600, 2);
  out.push_back(':');
  AppendDigits(out, rem / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, rem % 60, 2);
  if (nanos != 0) {
    char frac[9];
    int64_t v = nanos;
    for (int i = 8; i >= 0; i--) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // The loop needs no lower bound, because nonzero nanos leave a nonzero digit; 120000000 ends
    // as ".12".
    int len = 9;
    while (frac[len - 1] == '0') len--;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int32_t minutes = zone;
    if (minutes < 0) {
      out.push_back('-');
      minutes = -minutes;
    } else {
      out.push_back('+');
    }
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
  return base::Error();
}

std::optional<base::Time> ParseTimeText(std::string_view s) {
  if (s.size() < 20) return std::nullopt;  // the shortest: 2006-01-02T15:04:05Z
  int year, month, day, hour, minute, second;
  if (!Number(s, 0, 4, 0, 9999, &year) || s[4] != '-' ||
      !Number(s, 5, 2, 1, 12, &month) || s[7] != '-' ||
      !Number(s, 8, 2, 1, 31, &day) || s[10] != 'T' ||
      !Number(s, 11, 2, 0, 23, &hour) || s[13] != ':' ||
      !Number(s, 14, 2, 0, 59, &minute) || s[16] != ':' ||
      !Number(s, 17, 2, 0, 59, &second)) {
    return std::nullopt;
  }
  // Needs the month check above to have passed; this rejects 2023-02-29.
  if (day > DaysIn(month, year)) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t digits = pos - start;
    if (digits < 1 || digits > 9) return std::nullopt;
    // Pads to nine digits, so ".5" means 500000000 nanoseconds.
    for (size_t i = 0; i < 9; i++) {
      nanos = nanos * 10 + (i < digits ? s[start + i] - '0' : 0);
    }
  }
  int32_t offset = 0;
  // The zone must be all that remains, so trailing characters fail the parse.
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        zone[3] != ':' || !Number(zone, 1, 2, 0, 23, &zh) ||
        !Number(zone, 4, 2, 0, 59, &zm)) {
      return std::nullopt;
    }
    offset = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  return base::Time{local - offset, nanos, offset};
}

}  // namespace site::filesystem

/*
 * Converts an RFC 3339 date-time into seconds since the Unix epoch without using the C library's
 * time zone handling. A Cursor walks the text, and ReadDate, ReadTime and ReadOffset fill a Fields
 * record in that order. The whole text must be consumed. InRange then checks the field values
 * before DaysFromCivil and the offset turn them into a UTC count. Any failed step gives nullopt.
 */
#include "trust/Rfc3339.h"

#include <cstdint>

namespace Korvane
{
namespace Trust
{

namespace
{
// Reads the text left to right; every Read* consumes only on success.
class Cursor
{
  public:
    explicit Cursor(const std::string& text) : mText(text) {}

    bool AtEnd() const { return mPosition == mText.size(); }

    bool ReadDigits(std::size_t count, int& value)
    {
        // Written as a subtraction, so position plus count cannot overflow; mPosition never
        // exceeds the text size.
        if (mText.size() - mPosition < count)
            return false;
        int result = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const char c = mText[mPosition + i];
            if (c < '0' || c > '9')
                return false;
            // Each call reads at most four digits, so the result stays far from int overflow.
            result = result * 10 + (c - '0');
        }
        mPosition += count;
        value = result;
        return true;
    }

    // One of `choices`; the character read goes to `which`.
    bool ReadOneOf(const char* choices, char& which)
    {
        if (AtEnd())
            return false;
        // `choices` is a NUL-terminated list, so "Zz" accepts either case of the letter.
        for (const char* c = choices; *c != '\0'; ++c)
        {
            if (mText[mPosition] == *c)
            {
                which = *c;
                ++mPosition;
                return true;
            }
        }
        return false;
    }

    bool Read(char expected)
    {
        char ignored;
        const char choices[] = {expected, '\0'};
        return ReadOneOf(choices, ignored);
    }

    // ".digits": the fraction is dropped, so times round towards the past.
    bool SkipFraction()
    {
        // Without a dot there is simply no fraction. After a dot at least one digit is required,
        // so "12:00:00." fails.
        if (!Read('.'))
            return true;
        const std::size_t start = mPosition;
        while (!AtEnd() && mText[mPosition] >= '0' && mText[mPosition] <= '9')
            ++mPosition;
        return mPosition > start;
    }

  private:
    const std::string& mText;
    std::size_t mPosition = 0;
};

struct Fields
{
    int mYear = 0, mMonth = 0, mDay = 0;
    int mHour = 0, mMinute = 0, mSecond = 0;
    int mOffsetSeconds = 0; // local time minus UTC
};

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is 1 to 12 here because InRange tests the month before it calls this function. For
    // example, February 2024 gives 29.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's
// days_from_civil), so that the result never depends on the time zone.
int64_t DaysFromCivil(int year, int month, int day)
{
    // Years are counted from March, so February's leap day falls at the end of the computed year.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. So 1970-01-01 gives 0, and
    // 2000-03-01 gives 11017.
    return era * 146097 + dayOfEra - 719468;
}

bool ReadDate(Cursor& cursor, Fields& fields)
{
    return cursor.ReadDigits(4, fields.mYear) && cursor.Read('-') &&
           cursor.ReadDigits(2, fields.mMonth) && cursor.Read('-') &&
           cursor.ReadDigits(2, fields.mDay);
}

bool ReadTime(Cursor& cursor, Fields& fields)
{
    return cursor.ReadDigits(2, fields.mHour) && cursor.Read(':') &&
           cursor.ReadDigits(2, fields.mMinute) && cursor.Read(':') &&
           cursor.ReadDigits(2, fields.mSecond) && cursor.SkipFraction();
}

bool ReadOffset(Cursor& cursor, Fields& fields)
{
    char sign = 0;
    // "Z" carries no offset, so mOffsetSeconds stays 0.
    if (cursor.ReadOneOf("Zz", sign))
        return true;
    int hours = 0, minutes = 0;
    if (!cursor.ReadOneOf("+-", sign) || !cursor.ReadDigits(2, hours) || !cursor.Read(':') ||
        !cursor.ReadDigits(2, minutes) || hours > 23 || minutes > 59)
        return false;
    // An offset of "-05:30" gives -19800; subtracting it later adds 5.5 hours to reach UTC.
    fields.mOffsetSeconds = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

bool InRange(const Fields& fields)
{
    return fields.mMonth >= 1 && fields.mMonth <= 12 && fields.mDay >= 1 &&
           fields.mDay <= DaysInMonth(fields.mYear, fields.mMonth) && fields.mHour <= 23 &&
           fields.mMinute <= 59 && fields.mSecond <= 60; // 60: a leap second
}
} // namespace

std::optional<std::time_t> ParseRfc3339(const std::string& text)
{
    Cursor cursor(text);
    Fields fields;
    char separator = 0;
    // Each reader starts where the previous one stopped. AtEnd refuses trailing text such as a
    // space. InRange runs last, on fields that have all been read.
    if (!ReadDate(cursor, fields) || !cursor.ReadOneOf("Tt", separator) ||
        !ReadTime(cursor, fields) || !ReadOffset(cursor, fields) || !cursor.AtEnd() ||
        !InRange(fields))
        return std::nullopt;
    const int64_t days = DaysFromCivil(fields.mYear, fields.mMonth, fields.mDay);
    // For example, 2027-01-31T00:00:00+01:00 gives days * 86400 - 3600, one hour before midnight
    // UTC. A second of 60 lands on the first second of the next minute.
    const int64_t seconds = days * 86400 + fields.mHour * 3600 + fields.mMinute * 60 +
                            fields.mSecond - fields.mOffsetSeconds;
    return static_cast<std::time_t>(seconds);
}

} // namespace Trust
} // namespace Korvane

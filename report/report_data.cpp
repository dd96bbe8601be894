/*
 * Implements the two ReportData setters with one helper that overwrites a field of the same name
 * in place or appends it, so first-set order is kept.
 */
#include "report/report_data.h"

namespace tk_reporter {
namespace {

template <typename Fields, typename Value>
void Put(Fields& fields, const std::u16string& name, const Value& value)
{
    // Linear scan, so each set costs time in proportion to the fields already in that part.
    for (auto& field : fields) {
        if (field.first == name) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

}  // namespace

void ReportData::SetNumber(const std::u16string& name, std::int32_t value)
{
    Put(m_numbers, name, value);
}

void ReportData::SetString(const std::u16string& name, const std::u16string& text)
{
    Put(m_strings, name, text);
}

}  // namespace tk_reporter

/*
 * Fills both records by running their Transfer over a JSON reader. Parsing returns no status, so a
 * caller learns whether a metrics header is usable by calling IsValid afterwards.
 */
#include "DeviceInfo.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"

void ParseDeviceInfo(const char* text, DeviceInfo& info) {
  JSONTransferReader reader(text);
  info.Transfer(reader);
}

MetricsHeader::MetricsHeader()
    : appid(kMemMetricsHeader), userid(kMemMetricsHeader), clouduserid(kMemMetricsHeader),
      machineid(kMemMetricsHeader), deviceid(kMemMetricsHeader), osplatform(kMemMetricsHeader),
      platformid(kMemMetricsHeader), runmode(kMemMetricsHeader) {}

bool MetricsHeader::IsValid() const { return !appid.empty() && !userid.empty() && !machineid.empty(); }

void ParseMetricsHeader(const char* text, MetricsHeader& header) {
  JSONTransferReader reader(text);
  header.Transfer(reader);
}

// The owner of a GDAL dataset in the tests: closed at the end of its scope.
#pragma once

#include <memory>

#include <gdal_priv.h>

struct dataset_closer {
    void operator()(GDALDataset *dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using dataset_ptr = std::unique_ptr<GDALDataset, dataset_closer>;

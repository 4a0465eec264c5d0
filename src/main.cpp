#include "app/customerportal/run.h"

int main(int argc, char** argv) {
  customerportal::Run(PORTAL_BUILD_VERSION, PORTAL_BUILD_HASH, PORTAL_BUILD_DATE, argc, argv);
  return 0;
}

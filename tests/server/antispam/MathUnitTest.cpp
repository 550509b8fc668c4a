#include "server/antispam/MathUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "BayesModel.h"

namespace qz {
namespace {

using test::FloatHex;
using test::ParseFloatHex;
using test::RunBayesModel;

// Sample points of LnGamma in every branch of its evaluation.
std::vector<double> LnGammaPoints() {
  std::mt19937_64 Random(37);
  std::vector<double> Points = {1e-300, 1e-20, 1e-9, 0.001, 0.03125, 0.031, -1e-9, -0.001, -0.03125,
                                0.03126, 0.5, 0.999, 1.5, 1.9999, 2.0001, 2.5, 3, 12.999, 13, 13.5,
                                33.9, 34, 34.0001, 35.5, 100, 1e5, 1e10, 1.5e10, 1e20, 1e30, 1.0383e36,
                                -0.5, -1.5, -2.999, -3.001, -33.5, -34.5, -35.25, -49.9, -49.01};
  std::uniform_real_distribution<double> Small(-0.03125, 0.03125), Mid(2, 13), Big(34, 1e6), Neg(-50, 0),
      Any(0.03125, 40);
  for (int I = 0; I < 40; ++I) {
    Points.push_back(Small(Random));
    Points.push_back(Mid(Random));
    Points.push_back(Big(Random));
    Points.push_back(std::exp(Big(Random) / 1e6 * 82));  // up to about 1e35
    Points.push_back(Any(Random));
    double N = Neg(Random);
    if (N != std::floor(N)) Points.push_back(N);
  }
  return Points;
}

TEST(MathUnit, LnGammaMatchesPythonLgamma) {
  std::vector<double> Points = LnGammaPoints();
  std::string Commands;
  for (double X : Points) Commands += "lgamma " + FloatHex(X) + "\n";
  std::vector<std::string> Answers = RunBayesModel(Commands);
  ASSERT_EQ(Answers.size(), Points.size());
  for (size_t I = 0; I < Points.size(); ++I) {
    double Expected = ParseFloatHex(Answers[I]);
    SCOPED_TRACE(FloatHex(Points[I]));
    double Got = LnGamma(Points[I]);
    if (std::fabs(Expected) < 1)
      EXPECT_NEAR(Got, Expected, 1e-12);
    else
      EXPECT_NEAR(Got, Expected, 1e-12 * std::fabs(Expected));
  }
}

TEST(MathUnit, LnGammaPolesAndFixedValues) {
  struct Case {
    double X;
    double Expected;
  } Cases[] = {
      {0, 0},          {-1, 0},     {-2, 0},     {-13, 0},    {-34, 0},     {-35, 0},       {-50, 0},
      {-1e20, 0},      {1.0384e36, 0}, {1e37, 0}, {1e300, 0},  {1, 0},       {2, 0},
      {0.5, 0.5723649429247001},  // ln sqrt(pi)
      {3, std::log(2.0)},         {4, std::log(6.0)},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.X);
    EXPECT_NEAR(LnGamma(C.X), C.Expected, 1e-14);
  }
}

// (A, X) pairs across both evaluation branches and the exponent floor.
std::vector<std::pair<double, double>> GammaPoints() {
  std::mt19937_64 Random(7);
  std::vector<std::pair<double, double>> Points = {
      {1, 0},   {1, -1},  {0, 1},     {-1, 2},  {1, 1},     {1, 2},     {0.5, 0.5}, {150, 150},
      {150, 0.1}, {150, 1000}, {0.1, 200}, {300, 2}, {75, 90}, {1e-3, 1e-3}, {2.5, 1e-8}};
  std::uniform_real_distribution<double> A(0.01, 200), X(0.001, 400);
  for (int I = 0; I < 300; ++I) Points.emplace_back(A(Random), X(Random));
  return Points;
}

TEST(MathUnit, IncompleteGammaEqualsLineByLineModel) {
  std::vector<std::pair<double, double>> Points = GammaPoints();
  std::string Commands;
  for (auto [A, X] : Points) {
    for (const char* Fn : {"igam", "igamc", "chisq"})
      Commands += std::string("math ") + Fn + " " + FloatHex(A) + " " + FloatHex(X) + "\n";
  }
  std::vector<std::string> Answers = RunBayesModel(Commands);
  ASSERT_EQ(Answers.size(), Points.size() * 3);
  for (size_t I = 0; I < Points.size(); ++I) {
    auto [A, X] = Points[I];
    SCOPED_TRACE(FloatHex(A) + " " + FloatHex(X));
    EXPECT_EQ(IncompleteGamma(A, X), ParseFloatHex(Answers[3 * I]));
    EXPECT_EQ(IncompleteGammaComplement(A, X), ParseFloatHex(Answers[3 * I + 1]));
    // chisq takes (x, dof) in that order.
    EXPECT_EQ(ChiSquareProb(A, X), ParseFloatHex(Answers[3 * I + 2]));
  }
}

TEST(MathUnit, IncompleteGammaWithinToleranceOfMpmath) {
  std::vector<std::pair<double, double>> Points = GammaPoints();
  std::string Commands;
  for (auto [A, X] : Points) {
    if (A <= 0 || X <= 0) continue;
    Commands += "mp igam " + FloatHex(A) + " " + FloatHex(X) + "\n";
    Commands += "mp igamc " + FloatHex(A) + " " + FloatHex(X) + "\n";
  }
  std::vector<std::string> Answers = RunBayesModel(Commands);
  size_t Line = 0;
  for (auto [A, X] : Points) {
    if (A <= 0 || X <= 0) continue;
    SCOPED_TRACE(FloatHex(A) + " " + FloatHex(X));
    ASSERT_LT(Line + 1, Answers.size());
    EXPECT_NEAR(IncompleteGamma(A, X), ParseFloatHex(Answers[Line++]), 1e-6);
    EXPECT_NEAR(IncompleteGammaComplement(A, X), ParseFloatHex(Answers[Line++]), 1e-6);
  }
}

TEST(MathUnit, ChiSquareWithTwoDegreesIsClosedForm) {
  // P(chi2 <= x) for 2 degrees of freedom is 1 - e^(-x/2).
  for (double X : {0.0, 1e-6, 0.1, 1.0, 2.0, 5.0, 20.0, 100.0, 170.0, 200.0}) {
    SCOPED_TRACE(X);
    EXPECT_NEAR(ChiSquareProb(X, 2), 1 - std::exp(-X / 2), 1e-6);
  }
  EXPECT_EQ(ChiSquareProb(0, 2), 0);
  EXPECT_NEAR(ChiSquareProb(2, 2), 0.6321205588, 1e-6);
}

}  // namespace
}  // namespace qz

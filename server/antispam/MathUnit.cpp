#include "server/antispam/MathUnit.h"

#include <cmath>

namespace qz {

namespace {

// Coefficients, highest power first.
const double SmallPositive[9] = {-0.00119394505138151,  0.0072205994780369098, -0.0096220233604062712,
                                 -0.042197733607059154, 0.16653861137208051,   -0.042002635034033439,
                                 -0.65587807152025401,  0.57721566490153287,   1.0};
const double SmallNegative[9] = {0.0011333741672438944, 0.0072208372618931703, 0.0096219111550359775,
                                 -0.042197733437311917, -0.16653861139444134,  -0.04200263503402113,
                                 0.65587807152025368,   0.57721566490153287,   -1.0};
const double Stirling[7] = {0.0048850261424322706,  -0.001880801938119377,  0.00084127232973224976,
                            -0.00059523458517656881, 0.00079365077958550706, -0.0027777777777503497,
                            0.083333333333333315};
const double B[7] = {-2163.690827643813,  -87238.715228435118, -1104326.8146914642, -6111225.0120052146,
                     -16255680.625437006, -20039374.181038152, -8875666.7836507037};
// After an implied leading 1.
const double C[7] = {-513.94814844353698,  -34035.708405343044, -622744.11640662199, -4814940.3794118818,
                     -17854332.87045078,   -31386464.076561827, -20993367.17757896};

const double MachineEpsilon = 1.192093e-7;
const double MinExponent = -87.33655;
const double Big = 9.223372036854775808e18;  // 2^63
const double LnPi = 1.1447298858494002;
const double LnSqrt2Pi = 0.91893853320467274;

// The N + 1 coefficients by Horner's rule.
double PolynomialEval(double X, const double* Coefficients, int N) {
  double Result = Coefficients[0];
  for (int I = 1; I <= N; ++I) Result = Result * X + Coefficients[I];
  return Result;
}

// As PolynomialEval with a leading coefficient 1 before the N given ones.
double PolynomialEval1(double X, const double* Coefficients, int N) {
  double Result = X + Coefficients[0];
  for (int I = 1; I < N; ++I) Result = Result * X + Coefficients[I];
  return Result;
}

double LnGammaStirling(double X) {
  double Q = (X - 0.5) * std::log(X) - X + LnSqrt2Pi;
  if (X > 1e10) return Q;
  return Q + PolynomialEval(1.0 / (X * X), Stirling, 6) / X;
}

// Z * Gamma(U) for |U| <= 1/32 from the series of 1 / Gamma(1 + U).
double GammaSmall(double Z, double U) {
  if (U == 0) return 0;
  if (U >= 0) return Z / (U * PolynomialEval(U, SmallPositive, 8));
  double V = -U;
  return Z / (V * PolynomialEval(V, SmallNegative, 8));
}

// A ln X - X - ln Gamma(A), as e^E; 0 below the exponent floor.
double GammaFactor(double A, double X) {
  double E = A * std::log(X) - X - LnGamma(A);
  if (E < MinExponent) return 0;
  return std::exp(E);
}

}  // namespace

double ChiSquareProb(double X, double DegreesOfFreedom) { return IncompleteGamma(DegreesOfFreedom / 2, X / 2); }

double IncompleteGamma(double A, double X) {
  if (X <= 0 || A <= 0) return 0;
  if (X > 1 && X > A) return 1 - IncompleteGammaComplement(A, X);
  double E = GammaFactor(A, X);
  if (E == 0) return 0;
  double R = A, Cf = 1, Sum = 1;
  do {
    R = R + 1;
    Cf = Cf * X / R;
    Sum = Sum + Cf;
  } while (Cf / Sum > MachineEpsilon);
  return Sum * E / A;
}

double IncompleteGammaComplement(double A, double X) {
  if (X <= 0 || A <= 0) return 1;
  if (X < 1 || X < A) return 1 - IncompleteGamma(A, X);
  double E = GammaFactor(A, X);
  if (E == 0) return 0;
  double Y = 1 - A, Z = X + Y + 1, Cn = 0;
  double Pkm2 = 1, Qkm2 = X, Pkm1 = X + 1, Qkm1 = Z * X;
  double Ans = Pkm1 / Qkm1, T;
  do {
    Cn = Cn + 1;
    Y = Y + 1;
    Z = Z + 2;
    double YC = Y * Cn;
    double Pk = Pkm1 * Z - Pkm2 * YC;
    double Qk = Qkm1 * Z - Qkm2 * YC;
    if (Qk != 0) {
      double R = Pk / Qk;
      T = std::fabs((Ans - R) / R);
      Ans = R;
    } else {
      T = 1;
    }
    Pkm2 = Pkm1;
    Pkm1 = Pk;
    Qkm2 = Qkm1;
    Qkm1 = Qk;
    if (std::fabs(Pk) > Big) {
      Pkm2 = Pkm2 / Big;
      Pkm1 = Pkm1 / Big;
      Qkm2 = Qkm2 / Big;
      Qkm1 = Qkm1 / Big;
    }
  } while (T > MachineEpsilon);
  return Ans * E;
}

double LnGamma(double X) {
  if (X == 0 || (X < 0 && X == std::floor(X)) || X > 1.0383e36) return 0;
  if (std::fabs(X) > 34) {
    if (X >= 0) return LnGammaStirling(X);
    double Q = std::fabs(X);
    double P = std::floor(Q);
    double Z = Q - P;
    if (Z > 0.5) {
      P = P + 1;
      Z = P - Q;
    }
    Z = Q * std::sin(M_PI * Z);
    if (Z == 0) return 0;
    return LnPi - std::log(Z) - LnGammaStirling(Q);
  }
  if (X >= 13) return LnGammaStirling(X);
  double Z = 1, U = X;
  while (U >= 3) {
    U = U - 1;
    Z = Z * U;
  }
  while (U < 2) {
    if (std::fabs(U) <= 0.03125) return std::log(std::fabs(GammaSmall(Z, U)));
    Z = Z / U;
    U = U + 1;
  }
  Z = std::fabs(Z);
  if (U == 2) return std::log(Z);
  U = U - 2;
  return std::log(Z) + U * PolynomialEval(U, B, 6) / PolynomialEval1(U, C, 7);
}

}  // namespace qz
